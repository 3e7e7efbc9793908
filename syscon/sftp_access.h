// SFTP access to the system logs through the local account "logs": the
// system tools that switch it, and the SSH host-key fingerprints the
// administrator checks from the client.
#pragma once

#include <string>

// passwd --stdin logs (the password on standard input, no line break),
// sshd start, chkconfig sshd on; sftp_disable: passwd -l logs, sshd stop,
// chkconfig sshd off. The first failure ends the sequence: its result (a
// failing sshd stop gives 1), and in *error "<program>: <error output>"
// when it printed any. 0 when every step succeeded.
int sftp_enable(const char *password, std::string *error);
int sftp_disable(std::string *error);

// The fingerprint in ssh-keygen -l output: decimal digits, a blank, hex
// digits and colons, a blank; false for output of another form.
bool keygen_fingerprint(const char *output, std::string *fingerprint);
// Runs ssh-keygen -l -f pubkey_path: 0 and the fingerprint, the run's
// result when it failed, -1 for output of another form.
int ssh_key_fingerprint(const char *pubkey_path, std::string *fingerprint);
