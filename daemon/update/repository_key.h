// The key of the appliance's product repository, which signs its metadata
// and certifies itself under the repository signer name. Only its public
// half is compiled in, from the key file the build was given or generated.
#pragma once

#include "transport/signed/key_list.h"
#include "transport/signed/root_key.h"

extern const RootKeyData appliance_repository_key_data;

// A list holding the repository key alone, as verify_signed_data takes it.
const PublicKeyList *repository_keys();
// The name its certificate carries.
const SignerName *repository_signer_name();
