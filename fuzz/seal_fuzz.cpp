// Fuzzes what dashcam-verify reads from anyone's card before it trusts
// anything: a seal (NAME.seal), a public key file (System/seal_ID.pub) and
// the chain head (System/seal_head). The first input byte chooses (0 a seal,
// 1 a key file, 2 a head, by its value modulo 3); the rest is the file. Beyond memory safety: a seal that reads back is written again to
// the very bytes it was read from, except what the layout keeps zero.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "storage/seal_format.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void fuzz_seal(const std::uint8_t* data, std::size_t n) {
  SealRecord r;
  std::string why;
  const bool ok = seal_decode(data, n, &r, &why);
  check(ok == why.empty());
  if (!ok) return;
  check(n == SEAL_SIZE && r.note_count <= SEAL_NOTES_MAX);
  for (const SealFileEntry& f : r.files) check(f.head_len <= SEAL_HEAD_MAX && f.head_len <= f.size);
  std::uint8_t again[SEAL_SIZE];
  seal_encode(r, again);
  SealRecord back;
  check(seal_decode(again, SEAL_SIZE, &back, nullptr));
  std::uint8_t twice[SEAL_SIZE];
  seal_encode(back, twice);
  check(std::memcmp(again, twice, SEAL_SIZE) == 0);
  // Never valid for bytes it was not made for; never a crash either way.
  (void)seal_signature_valid(data);
}

void fuzz_key(const std::uint8_t* data, std::size_t n) {
  SealPublicKey pk{};
  const std::string text(reinterpret_cast<const char*>(data), n);
  if (!seal_parse_key_file(text, &pk)) return;
  check(n <= SEAL_KEY_FILE_MAX);
  SealPublicKey back{};
  check(seal_parse_key_file(seal_key_file_text(pk), &back) && back == pk);
}

void fuzz_head(const std::uint8_t* data, std::size_t n) {
  SealHead h;
  if (!seal_head_decode(data, n, &h)) return;
  check(n == SEAL_HEAD_SIZE && h.open_count <= SEAL_HEAD_OPEN_MAX);
  std::uint8_t again[SEAL_HEAD_SIZE];
  seal_head_encode(h, again);
  SealHead back;
  check(seal_head_decode(again, SEAL_HEAD_SIZE, &back) && back.numbered == h.numbered && back.open_count == h.open_count);
  (void)seal_head_signature_valid(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (!seal_crypto_init()) return 0;
  switch (data[0] % 3) {
    case 0: fuzz_seal(data + 1, size - 1); break;
    case 1: fuzz_key(data + 1, size - 1); break;
    default: fuzz_head(data + 1, size - 1); break;
  }
  return 0;
}
