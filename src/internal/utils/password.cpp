/*
 * Writes and checks Argon2id password texts. A stored text is split on "$" into its fields; a
 * check recomputes a key from the typed password with the stored salt and compares it with the
 * stored key. Each computation goes through one helper, which waits for a hash permit first and
 * lets the library map its working memory only while that permit is held. Parameters that come
 * from a stored text must pass the caps before they reach the helper; the fixed cost is made of
 * constants and skips that test.
 */
#include "internal/utils/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <utility>
#include <vector>

#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/openssl_error.hpp"

namespace utils {

namespace {

// Reads "<name>=<decimal digits>" at the front of text, at most 32 bits.
std::optional<uint32_t> ReadParam(std::string_view& text, char name) {
  // Three characters are the least that can hold the name, "=" and one digit. On success `text` is
  // left just past the digits, ready for TakeComma or the next parameter.
  if (text.size() < 3 || text[0] != name || text[1] != '=') return std::nullopt;
  text.remove_prefix(2);
  uint64_t v = 0;
  size_t used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[used++] - '0');
    // Tested after each digit, so v is at most 32 bits before the next multiplication and the
    // 64-bit sum cannot wrap, however long the number is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (used == 0) return std::nullopt;
  text.remove_prefix(used);
  return static_cast<uint32_t>(v);
}

bool TakeComma(std::string_view& text) {
  if (text.empty() || text[0] != ',') return false;
  text.remove_prefix(1);
  return true;
}

// The order m, t, p is required and nothing may follow: "m=65536,t=3,p=2" reads, while
// "t=3,m=65536,p=2" or a fourth parameter gives none.
std::optional<ArgonParams> ReadParams(std::string_view text) {
  ArgonParams a;
  auto m = ReadParam(text, 'm');
  if (!m || !TakeComma(text)) return std::nullopt;
  auto t = ReadParam(text, 't');
  if (!t || !TakeComma(text)) return std::nullopt;
  auto p = ReadParam(text, 'p');
  if (!p || !text.empty()) return std::nullopt;
  a.m = *m;
  a.t = *t;
  a.p = *p;
  return a;
}

// Memory has no lower bound here: the library refuses less than 8 KiB per lane by itself, and
// VerifyPassword turns that refusal into a mismatch.
bool ParamsWithinCaps(const ArgonParams& a) {
  return a.m <= kArgonMaxMemoryKiB && a.t >= 1 && a.t <= kArgonMaxIterations && a.p >= 1 && a.p <= kArgonMaxLanes;
}

// The hash's working memory (64 MiB at the default cost) is mapped in huge
// pages where the kernel allows it: filled 4 KiB at a time it cost one page
// fault per 4 KiB, which on a virtual machine took about two thirds of each
// hash's time. Without huge pages the mapping is an ordinary one.
constexpr size_t kHugePage = size_t{2} << 20;

// Rounds up to whole 2 MiB pages, so 3 MiB becomes 4 MiB and 64 MiB stays as it is. Mapping and
// unmapping must both use it, or munmap would get a different length from the one mapped.
size_t MappedLength(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

int MapHashMemory(uint8_t** memory, size_t bytes) {
  const size_t length = MappedLength(bytes);
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  (void)::madvise(p, length, MADV_HUGEPAGE);  // a hint: refused, the pages stay small
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void UnmapHashMemory(uint8_t* memory, size_t bytes) {
  if (memory != nullptr) ::munmap(memory, MappedLength(bytes));
}

// Argon2id of `password` and `salt` at cost `a` into `key` (its size is the
// key length); the library's own return code.
int Argon2id(std::string_view password, std::string_view salt, const ArgonParams& a, std::string& key) {
  // Zeroed, so the optional secret and associated data stay absent.
  argon2_context c{};
  c.out = reinterpret_cast<uint8_t*>(key.data());
  c.outlen = static_cast<uint32_t>(key.size());
  // Read only: no flag asks the library to wipe the password.
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = a.t;
  c.m_cost = a.m;
  c.lanes = a.p;
  // One thread per lane, two at the fixed cost. The lanes change the resulting key; the thread
  // count changes only the speed.
  c.threads = a.p;
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = MapHashMemory;
  c.free_cbk = UnmapHashMemory;
  c.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&c, Argon2_id);
}

// The permit of `side`, awaited until the deadline.
HashPermit TakePermit(HashSide side, Deadline deadline) {
  if (deadline.IsNever()) return HashPermit(side);
  return HashPermit(side, deadline.At());
}

struct Derived {
  // kMatch means only that a key was computed; nothing has been compared yet.
  PasswordCheck fault = PasswordCheck::kMatch;  // kBusy or kFailed when no key came
  int rc = ARGON2_OK;
  std::string key;
};

Derived Derive(std::string_view password, std::string_view salt, const ArgonParams& a, size_t key_len,
               HashSide side, Deadline deadline) {
  Derived d;
  d.key.assign(key_len, '\0');
  // Taken before the library allocates, so a waiting caller holds no hash memory, and kept until
  // return, so it covers the whole computation.
  HashPermit permit = TakePermit(side, deadline);
  if (!permit.held()) {
    d.fault = PasswordCheck::kBusy;
    return d;
  }
  d.rc = Argon2id(password, salt, a, d.key);
  if (d.rc != ARGON2_OK) d.fault = PasswordCheck::kFailed;
  return d;
}

constexpr ArgonParams kFixed{kArgonMemoryKiB, kArgonTime, kArgonLanes};

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
// With the fixed cost the new key has 32 bytes, so a stored key of another length is a mismatch.
bool SameKey(const std::string& want, const std::string& got) {
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

std::optional<StoredPassword> ReadStoredPassword(std::string_view stored) {
  auto f = Split(stored, '$');
  // The leading "$" yields an empty first field, then come algorithm, version, parameters, salt
  // and key.
  if (f.size() != 6) return std::nullopt;
  StoredPassword s{std::move(f[0]), std::move(f[1]), std::move(f[3]), std::nullopt, DecodeBase64Raw(f[4]),
                   DecodeBase64Raw(f[5])};
  // Read from the struct, since f[3] has been moved from.
  s.params = ReadParams(s.params_text);
  return s;
}

bool PasswordWithinCaps(const StoredPassword& s) {
  if (!s.lead.empty() || s.algorithm != "argon2id") return false;
  if (!s.params || !ParamsWithinCaps(*s.params)) return false;
  // Both must have decoded before the key's size is read, because a Result holds a value only when
  // ok.
  if (!s.salt.ok() || !s.key.ok()) return false;
  return s.key->size() >= kArgonMinKeyLen && s.key->size() <= kArgonMaxKeyLen;
}

bool PasswordWithinCaps(std::string_view stored) {
  auto s = ReadStoredPassword(stored);
  return s && PasswordWithinCaps(*s);
}

Result<std::string> NewPasswordHash(std::string_view password, HashSide side, Deadline deadline) {
  std::string salt(kArgonSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return Error("gerando salt: " + TakeOpenSSLError().value_or("random source failed"));
  }
  Derived d = Derive(password, salt, kFixed, kArgonKeyLen, side, deadline);
  // Tested before rc: when no permit came, rc is still ARGON2_OK and the key is only its zero
  // filling, which must not be written as a hash.
  if (d.fault == PasswordCheck::kBusy) return Error("sem permissão de hash antes do prazo", kNoHashPermit);
  if (d.rc != ARGON2_OK) return Error(std::string("argon2: ") + argon2_error_message(d.rc));
  return Format("$argon2id$v=%d$m=%u,t=%u,p=%u$%s$%s", ARGON2_VERSION_13, kArgonMemoryKiB, kArgonTime, kArgonLanes,
                EncodeBase64Raw(salt).c_str(), EncodeBase64Raw(d.key).c_str());
}

PasswordCheck VerifyPassword(std::string_view password, const StoredPassword& stored, ArgonCost cost, HashSide side,
                             Deadline deadline) {
  // The parameters in the text are not consulted: one written with t=1 is still computed with
  // three passes and so does not match. A salt or key that does not decode is answered without
  // hashing.
  if (cost == ArgonCost::kFixed) {
    if (!stored.salt.ok() || !stored.key.ok()) return PasswordCheck::kMismatch;
    Derived d = Derive(password, *stored.salt, kFixed, kArgonKeyLen, side, deadline);
    if (d.fault != PasswordCheck::kMatch) return d.fault;
    return SameKey(*stored.key, d.key) ? PasswordCheck::kMatch : PasswordCheck::kMismatch;
  }
  if (!PasswordWithinCaps(stored)) return PasswordCheck::kMismatch;
  // The stored key's size sets the length to derive, which the caps have just limited to 16 to 64
  // bytes.
  Derived d = Derive(password, *stored.salt, *stored.params, stored.key->size(), side, deadline);
  if (d.fault == PasswordCheck::kBusy) return d.fault;
  if (d.fault == PasswordCheck::kFailed) return PasswordCheck::kMismatch;  // parameters the library refuses
  return SameKey(*stored.key, d.key) ? PasswordCheck::kMatch : PasswordCheck::kMismatch;
}

PasswordCheck VerifyPassword(std::string_view password, std::string_view stored, ArgonCost cost, HashSide side,
                             Deadline deadline) {
  auto s = ReadStoredPassword(stored);
  if (!s) return PasswordCheck::kMismatch;
  return VerifyPassword(password, *s, cost, side, deadline);
}

// Goes through the same Derive as a fixed-cost check, so it also takes a permit of `side`, and it
// waits for one without a deadline.
void DummyPasswordHash(std::string_view password, HashSide side) {
  const std::string zero_salt(kArgonSaltLen, '\0');
  (void)Derive(password, zero_salt, kFixed, kArgonKeyLen, side, Deadline::Never());
}

}  // namespace utils
