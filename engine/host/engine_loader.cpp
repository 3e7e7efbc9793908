// Loading the loader module: open the file under a shared lock, check its
// signature, read the container from the verified payload window, make the
// code executable, and start and stop the image through its main entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/host/engine_context.h"
#include "engine/host/veltra_input_stream.h"
#include "engine/services/module_text.h"
#include "platform/str.h"
#include "transport/signed/root_key.h"
#include "transport/signed/verify_signed.h"

namespace {

// Five seconds, given to qor_file_open_wait; if that yields no file, engine_image_load returns
// ENGINE_E_CANNOT_OPEN.
constexpr int kLockWaitMs = 5000;
constexpr u32 kLoadFlags = 1;
constexpr size_t kDirUnits = 4095;
// A directory of 4095 UTF-16 units and the file name, in the locale's encoding.
constexpr size_t kPathBytes = 4 * (kDirUnits + sizeof kEngineLoaderFile);

// The payload window of the open, verified file. Reads up to a block come
// from a block read ahead inside the window, so that the container's headers
// and small chunks cost one read instead of a seek and a read each.
class FileImageWindow : public ImageWindow {
 public:
  // Borrows file and never closes it: engine_image_load closes it once the window is gone.
  FileImageWindow(_qor_file_t_ *file, u64 start, u64 length)
      : file_(file), start_(start), length_(length) {}

  bool ReadAt(u64 offset, void *buf, size_t len) override {
    // Testing offset first keeps the subtraction from wrapping. With a length of 100, offset 90
    // and len 20 fail because 20 is more than the 10 bytes left.
    if (offset > length_ || len > length_ - offset) return false;
    // Exactly 65536 bytes still go through the block; 65537 go straight into buf and leave the
    // block as it was.
    if (len > kBlock) return ReadFile(offset, buf, len);
    if (offset < block_start_ || offset + len > block_start_ + block_.size()) {
      // The block starts at the requested offset, not at a multiple of its size, and is cut at the
      // window's end. The range check above ensures that even a cut block holds the whole request.
      block_.resize(length_ - offset < kBlock ? length_ - offset : kBlock);
      if (!ReadFile(offset, block_.data(), block_.size())) {
        // After a failed read the block holds no dependable bytes. Emptying it makes the next
        // request read the file again.
        block_.clear();
        return false;
      }
      block_start_ = offset;
    }
    if (len > 0) memcpy(buf, block_.data() + (offset - block_start_), len);
    return true;
  }
  u64 Length() const override { return length_; }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  // Fills buf completely or fails. A short read is continued, while an error or the end of the
  // file before len bytes gives false, with buf possibly filled in part.
  bool ReadFile(u64 offset, void *buf, size_t len) {
    if (qor_file_seek(file_, static_cast<i64>(start_ + offset), 0) < 0) return false;
    auto *p = static_cast<u8 *>(buf);
    while (len > 0) {
      const ssize_t n = qor_file_read(file_, p, len);
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  _qor_file_t_ *file_;
  u64 start_;
  u64 length_;
  std::vector<u8> block_;
  u64 block_start_ = 0;
};

// The short name may fill its field without a terminator, so it is copied into a zeroed buffer one
// byte longer. The address shown is the code's base less image_offset, not the code's base itself.
void write_description(EngineContext *ctx) {
  char short_name[sizeof ctx->info.short_name + 1] = {};
  memcpy(short_name, ctx->info.short_name, sizeof ctx->info.short_name);
  const uintptr_t image_base =
      reinterpret_cast<uintptr_t>(ctx->code_base) - ctx->info.image_offset;
  snprintf(ctx->description, sizeof ctx->description, "%12s=0x%p,0x%x,0x%x", short_name,
           reinterpret_cast<void *>(image_base), ctx->info.description2,
           ctx->info.description1);
}

// The address lies inside the mapping, so it can be called only between sealing and
// qor_modmap_destroy.
EngineMainEntry main_entry(const EngineContext *ctx) {
  return reinterpret_cast<EngineMainEntry>(ctx->code_base + ctx->info.entry_offset);
}

}  // namespace

// The outputs are written only on success. min_key_time is passed on to verify_signed_data, and
// the creation time it reports goes to key_time_out unless that is null.
u32 engine_image_verify(_qor_file_t_ *file, u32 *payload_offset, u64 *payload_length,
                        const i64 *min_key_time, i64 *key_time_out) {
  VeltraInputStream source;
  source.SetFile(file);
  BinaryInputStream reader;
  reader.SetInputStream(&source);
  u64 offset = 0, length = 0, created = 0;
  const int rc = verify_signed_data(&reader, 0, signed_root_keys(), nullptr, nullptr,
                                    signer_name_module(), min_key_time, &offset, &length,
                                    nullptr, &created);
  if (rc == SIGNED_E_NO_MEMORY) return ENGINE_E_SIGNATURE;
  // payload_offset has 32 bits. A larger offset would be cut to a different place in the file, so
  // it is refused.
  if (rc != SIGNED_OK || offset > UINT32_MAX) return ENGINE_E_CORRUPTED;
  *payload_offset = static_cast<u32>(offset);
  *payload_length = length;
  if (key_time_out) *key_time_out = static_cast<i64>(created);
  return ENGINE_OK;
}

// Fills ctx only after the parse and the seal have succeeded. From then on ctx owns the mapping
// and the data, which engine_unload releases.
u32 engine_image_load(u32 load_flags, const u16 *path, EngineContext *ctx,
                      const i64 *min_key_time, i64 *key_time_out) {
  if (!path || !ctx) return ENGINE_E_INVALID_ARG;
  ModuleName<kPathBytes> name;
  if (!name.Convert(path)) return ENGINE_E_INVALID_ARG;
  _qor_file_t_ *file = qor_file_open_wait(name.get(), nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK,
                                          QOR_OPEN_EXISTING, kLockWaitMs);
  if (!file) return ENGINE_E_CANNOT_OPEN;
  u32 payload_offset = 0;
  u64 payload_length = 0;
  u32 rc = engine_image_verify(file, &payload_offset, &payload_length, min_key_time,
                               key_time_out);
  ParsedImage image{};
  if (rc == ENGINE_OK) {
    // Bytes after the signed payload are never read: they are not signed.
    FileImageWindow window(file, payload_offset, payload_length);
    rc = engine_image_parse(&window, load_flags, &image);
  }
  // The same open file serves the signature check and the parse, so the path is not looked up
  // again in between. It is closed on success and failure alike.
  qor_file_close(file);
  if (rc != ENGINE_OK) return rc;

  if (engine_image_seal(&image) != 0) {
    engine_image_free(&image);
    return ENGINE_E_FAILED;
  }
  ctx->info = image.info;
  ctx->mapping = image.mapping;
  ctx->code_base = static_cast<u8 *>(qor_modmap_base(image.mapping));
  ctx->data = image.data;
  ctx->data_size = image.data_size;
  write_description(ctx);
  return ENGINE_OK;
}

// ctx must be initialised before the first call, because loaded is read before anything is
// cleared. module_dir must end in a separator, as the file name follows it directly.
u32 engine_load(const u16 *module_dir, EngineContext *ctx, EngineApiCallback host,
                const u16 *service_id, const u16 *version, const u16 *compat_list,
                const i64 *min_key_time, i64 *key_time_out) {
  if (!ctx) return ENGINE_E_INVALID_ARG;
  if (ctx->loaded) return ENGINE_E_ALREADY_LOADED;
  if (!module_dir) return ENGINE_E_INVALID_ARG;
  // A longer directory is refused rather than cut into another one.
  const size_t dir_units = Utf16Len(module_dir);
  if (dir_units > kDirUnits) return ENGINE_E_INVALID_ARG;
  u16 path[kDirUnits + sizeof kEngineLoaderFile];
  memcpy(path, module_dir, dir_units * sizeof(u16));
  // sizeof counts the terminating zero, so the loop ends the path as well. The cast to u8 keeps a
  // char above 127 from being sign-extended.
  for (size_t i = 0; i < sizeof kEngineLoaderFile; ++i) {
    path[dir_units + i] = static_cast<u8>(kEngineLoaderFile[i]);
  }

  // Comes after the check of loaded: clearing a loaded context would lose its mapping and data.
  memset(ctx, 0, sizeof *ctx);
  u32 rc = engine_image_load(kLoadFlags, path, ctx, min_key_time, key_time_out);
  if (rc != ENGINE_OK) return rc;
  // Set before the entry runs so that engine_unload frees the image if it refuses. initialised is
  // still 0 then, so a refusing image gets no stop call.
  ctx->loaded = 1;
  if (main_entry(ctx)(kEngineStart, &ctx->iface, ctx->data, ctx->data_size, host, 0, nullptr) !=
      0) {
    engine_unload(ctx);
    return ENGINE_E_REFUSED;
  }
  if (ctx->iface) ctx->iface->callback = host;
  ctx->initialised = 1;

  // The result is ignored, unlike that of the startup operation below, whose failure stops and
  // unloads the image and is returned unchanged.
  engine_context_call(ctx, kEngineOpModuleDir, module_dir);
  if (compat_list) {
    rc = engine_context_call(ctx, kEngineOpStartup, u64{ctx->info.build}, service_id, version,
                             compat_list);
    if (rc != ENGINE_OK) {
      engine_unload(ctx);
      return rc;
    }
  }
  return ENGINE_OK;
}

// Does nothing for a null or unloaded context, so a repeated call is harmless.
u32 engine_unload(EngineContext *ctx) {
  if (!ctx || !ctx->loaded) return ENGINE_OK;
  // The stop runs code from the mapping, so it must come before qor_modmap_destroy. The data is
  // also kept until the image has stopped.
  if (ctx->initialised) main_entry(ctx)(kEngineStop, nullptr, nullptr, 0, nullptr, 0, nullptr);
  qor_modmap_destroy(ctx->mapping);
  ctx->mapping = nullptr;
  ctx->code_base = nullptr;
  free(ctx->data);
  ctx->data = nullptr;
  ctx->data_size = 0;
  ctx->loaded = 0;
  ctx->initialised = 0;
  return ENGINE_OK;
}

// The caller must set out->size to the structure's size beforehand; any other value fails and
// leaves out untouched.
u32 engine_loader_info_get(const EngineContext *ctx, EngineLoaderInfo *out) {
  if (!ctx || !ctx->loaded || !out || out->size != sizeof *out) return ENGINE_E_FAILED;
  const size_t units = sizeof out->version / sizeof out->version[0];
  size_t i = 0;
  // Stops one unit short of the array, and the next loop zeroes the rest, so the text is
  // terminated and no old content of out remains.
  for (; i + 1 < units && ctx->info.version[i] != 0; ++i) out->version[i] = ctx->info.version[i];
  for (; i < units; ++i) out->version[i] = 0;
  out->build = ctx->info.build;
  out->day = ctx->info.day;
  out->month = ctx->info.month;
  out->year = ctx->info.year;
  out->passed_on1 = ctx->info.passed_on1;
  out->passed_on2 = ctx->info.passed_on2;
  return ENGINE_OK;
}

u32 engine_loader_build(const EngineContext *ctx) { return ctx ? ctx->info.build : 0; }
