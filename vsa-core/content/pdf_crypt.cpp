/*
 * Opens the PDF standard security handler with the empty user password and decrypts single streams
 * with what it finds. openSecurity checks the encryption dictionary, takes the method of streams
 * and of each named crypt filter from /V and /CF, derives the file key for the revision and
 * accepts it only when it reproduces /U. The Security it returns carries that key and the readable
 * flag. decryptStream must be given that Security: for RC4 and AESV2 it derives a key per object
 * from the file key, and for AESV3 it uses the file key directly. Digests and AES go through
 * OpenSSL EVP, and RC4 is computed here.
 */
#include "content/pdf_crypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qf::pdf {

namespace {

// The padding string that stands in for a password.
constexpr unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                        0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                        0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The 32 padding bytes. With the empty password, the padded password of revisions 2 to 4 is this
// whole string, and revision 2 expects /U to be its RC4 encryption.
std::string padding() { return std::string(reinterpret_cast<const char*>(kPadding), sizeof kPadding); }

// Returns an empty string when the digest fails, so callers check the size rather than a status.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(out), n);
}

// RC4 is kept here: OpenSSL 3 offers it only from its legacy provider.
std::string rc4(std::string_view key, std::string_view data) {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  // An empty key returns the data unchanged; it also keeps key[i % key.size()] below from dividing
  // by zero.
  if (key.empty()) return std::string(data);
  uint8_t j = 0;
  // Key schedule: each of the 256 steps mixes one key byte, with the key repeating, into the
  // permutation.
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(s[i], s[j]);
  }
  std::string out(data);
  uint8_t a = 0, b = 0;
  // Each output byte is the input byte XOR the next keystream byte. The same call both encrypts
  // and decrypts.
  for (char& c : out) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + s[a]);
    std::swap(s[a], s[b]);
    c = static_cast<char>(static_cast<uint8_t>(c) ^ s[static_cast<uint8_t>(s[a] + s[b])]);
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES in CBC mode without padding over whole blocks; "" on failure.
std::string aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
  // The key length alone picks the cipher: 32 bytes gives AES-256 and 16 gives AES-128. Any other
  // length returns "".
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
  // The size cap is needed because EVP_CipherUpdate takes an int length. A ragged final block is
  // refused, because padding is switched off below.
  if (cipher == nullptr || iv.size() != 16 || data.size() % 16 != 0 || data.size() > INT32_MAX) return std::string();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::string();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return std::string();
  // Without padding, encryption returns exactly as many bytes as it is given, and decryption keeps
  // any padding bytes for decryptStream to judge.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block more than the input, as room for EVP_CipherFinal_ex.
  std::string out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return std::string();
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The hash of revision 6: rounds of SHA-2 and AES until the data says to stop (at least 64).
std::string hashR6(std::string_view password, std::string_view salt, std::string_view userKey) {
  // The first k is a 32-byte SHA-256. An empty k from a failed digest ends the loop, and the
  // function then returns "".
  std::string k = digest(EVP_sha256(), std::string(password) + std::string(salt) + std::string(userKey));
  for (int round = 0; k.size() >= 32; ++round) {
    std::string block = std::string(password) + k + std::string(userKey);
    std::string k1;
    k1.reserve(block.size() * 64);
    // Sixty-four copies make k1 a multiple of 16 bytes whatever the block length, so aesCbc
    // accepts it. For example, an empty password and userKey with a 32-byte k give 2048 bytes, and
    // a 48-byte k gives 3072.
    for (int i = 0; i < 64; ++i) k1 += block;
    // AES-128 is used, with the first 16 bytes of k as the key and the next 16 as the IV.
    const std::string e = aesCbc(true, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1);
    if (e.size() < 16) return std::string();
    // The first 16 encrypted bytes, summed and taken mod 3, choose the next hash. For example, a
    // sum of 300 gives 0, which selects SHA-256.
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += static_cast<uint8_t>(e[i]);
    const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
    k = digest(md, e);
    // Rounds 0 to 63 always run. From round 63 on, the loop stops once the last byte of e is at
    // most round − 31, so at round 63 it stops for a byte of 32 or less. It runs to round 286 at
    // the latest, where even 255 qualifies.
    if (round >= 63 && static_cast<int>(static_cast<uint8_t>(e.back())) <= round - 31) break;
  }
  return k.size() >= 32 ? k.substr(0, 32) : std::string();
}

// Returns the entry only when it is a string of at least `minimum` bytes. A longer string is
// accepted, and callers read only its prefix.
const Object* stringEntry(const Object& dict, std::string_view key, size_t minimum) {
  const Object* o = dict.get(key);
  return o != nullptr && o->is(Object::Kind::kString) && o->text.size() >= minimum ? o : nullptr;
}

// A missing filter name or /Identity means no encryption. A name that /CF does not define, or a
// filter without /CFM, also counts as Identity. An unknown /CFM fails and puts its name in *why.
bool methodOf(const Object& encrypt, const Object* name, CryptMethod* method, std::string* why) {
  if (name == nullptr || name->isName("Identity")) {
    *method = CryptMethod::kIdentity;
    return true;
  }
  if (!name->is(Object::Kind::kName)) {
    *why = "crypt filter that is no name";
    return false;
  }
  const Object* cf = encrypt.get("CF");
  const Object* filter = cf != nullptr ? cf->get(name->text) : nullptr;
  const Object* cfm = filter != nullptr ? filter->get("CFM") : nullptr;
  if (cfm == nullptr || cfm->isName("None")) {
    *method = CryptMethod::kIdentity;
  } else if (cfm->isName("V2")) {
    *method = CryptMethod::kRc4;
  } else if (cfm->isName("AESV2")) {
    *method = CryptMethod::kAesV2;
  } else if (cfm->isName("AESV3")) {
    *method = CryptMethod::kAesV3;
  } else {
    *why = "crypt filter method /" + cfm->text;
    return false;
  }
  return true;
}

Security refuse(std::string why) {
  Security s;
  s.why = std::move(why);
  return s;
}

}  // namespace

// Every refusal returns a Security with readable false and the reason in `why`.
Security openSecurity(const Object& encrypt, std::string_view firstId) {
  if (!encrypt.is(Object::Kind::kDict)) return refuse("no encryption dictionary");
  const Object* handler = encrypt.get("Filter");
  if (handler == nullptr || !handler->isName("Standard")) {
    return refuse("security handler /" + (handler != nullptr ? handler->text : std::string()));
  }
  // A missing /V counts as 0 and is refused below as version 0. A missing /R gives −1, which is
  // refused as well. A present entry that is not an integer reads as −1.
  const int64_t v = encrypt.get("V") ? encrypt.get("V")->asInteger(-1) : 0;
  const int64_t r = encrypt.get("R") ? encrypt.get("R")->asInteger(-1) : -1;
  Security s;
  // The method of streams and the named crypt filters.
  if (v == 1 || v == 2) {
    s.streams = CryptMethod::kRc4;
  } else if (v == 4 || v == 5) {
    if (!methodOf(encrypt, encrypt.get("StmF"), &s.streams, &s.why)) return refuse(s.why);
    if (const Object* cf = encrypt.get("CF"); cf != nullptr && cf->is(Object::Kind::kDict)) {
      // A /CF entry with an unknown method is left out of `filters`, but its reason stays in
      // s.why, even when the document opens.
      for (const std::string& name : cf->keys) {
        CryptMethod m = CryptMethod::kIdentity;
        Object n;
        n.kind = Object::Kind::kName;
        n.text = name;
        if (methodOf(encrypt, &n, &m, &s.why)) s.filters.emplace_back(name, m);
      }
    }
  } else {
    return refuse("encryption version " + std::to_string(v));
  }
  const std::string password;  // the empty user password

  // For revisions 5 and 6, /U holds a 32-byte hash, then an 8-byte validation salt at offset 32
  // and an 8-byte key salt at offset 40. Only version 5 is accepted with them.
  if (r == 5 || r == 6) {
    if (v != 5) return refuse("revision " + std::to_string(r) + " with version " + std::to_string(v));
    const Object* u = stringEntry(encrypt, "U", 48);
    const Object* ue = stringEntry(encrypt, "UE", 32);
    if (u == nullptr || ue == nullptr) return refuse("/U or /UE of the wrong length");
    const std::string_view uv(u->text);
    const std::string check =
        r == 5 ? digest(EVP_sha256(), password + std::string(uv.substr(32, 8))) : hashR6(password, uv.substr(32, 8), "");
    if (check.size() < 32 || check.compare(0, 32, u->text, 0, 32) != 0) return refuse("a user password is needed");
    const std::string intermediate =
        r == 5 ? digest(EVP_sha256(), password + std::string(uv.substr(40, 8))) : hashR6(password, uv.substr(40, 8), "");
    // The first 32 bytes of /UE are decrypted with the intermediate key and a zero IV. Those 32
    // bytes are the file key.
    s.key = aesCbc(false, intermediate.substr(0, 32), std::string(16, '\0'), std::string_view(ue->text).substr(0, 32));
    if (s.key.size() != 32) return refuse("the file key could not be decrypted");
    s.readable = true;
    return s;
  }
  if (r < 2 || r > 4) return refuse("revision " + std::to_string(r));
  if (v == 5) return refuse("revision " + std::to_string(r) + " with version 5");
  // The key length in bytes: 5 for revision 2, else /Length (40 to 128 bits in steps of 8).
  size_t n = 5;
  if (r >= 3) {
    const Object* length = encrypt.get("Length");
    const int64_t bits = length != nullptr ? length->asInteger(-1) : (v == 4 ? 128 : 40);
    if (bits < 40 || bits > 128 || bits % 8 != 0) return refuse("key length " + std::to_string(bits));
    n = static_cast<size_t>(bits / 8);
  }
  const Object* o = stringEntry(encrypt, "O", 32);
  const Object* u = stringEntry(encrypt, "U", 32);
  const Object* p = encrypt.get("P");
  if (o == nullptr || u == nullptr) return refuse("/O or /U of the wrong length");
  if (p == nullptr || !p->is(Object::Kind::kInteger)) return refuse("/P that is no number");
  // /P enters as four bytes, low byte first. For example, −4 gives FC FF FF FF.
  const auto permissions = static_cast<uint32_t>(p->integer);
  // The MD5 input is the padded password, then the first 32 bytes of /O, then /P, then the first
  // ID, and for revision 4 four FF bytes when metadata is not encrypted.
  std::string input = padding() + o->text.substr(0, 32);
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((permissions >> (8 * i)) & 0xff));
  input.append(firstId);
  const Object* metadata = encrypt.get("EncryptMetadata");
  if (r >= 4 && metadata != nullptr && metadata->is(Object::Kind::kBool) && metadata->integer == 0) {
    input.append("\xff\xff\xff\xff", 4);
  }
  std::string hash = digest(EVP_md5(), input);
  if (hash.size() != 16) return refuse("no MD5");
  if (r >= 3) {
    // For revisions 3 and 4, the first n bytes are hashed again 50 times.
    for (int i = 0; i < 50; ++i) hash = digest(EVP_md5(), std::string_view(hash).substr(0, n));
  }
  const std::string key = hash.substr(0, n);
  bool match = false;
  if (r == 2) {
    match = rc4(key, padding()) == u->text.substr(0, 32);
  } else {
    // For revisions 3 and 4, the MD5 of the padding and the first ID is encrypted with the key. It
    // is then encrypted 19 more times, each time with every key byte XORed by the round number
    // from 1 to 19. Only the first 16 bytes of /U are compared.
    std::string x = rc4(key, digest(EVP_md5(), padding() + std::string(firstId)));
    for (int i = 1; i <= 19; ++i) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(c ^ i);
      x = rc4(k, x);
    }
    match = x.size() == 16 && x == u->text.substr(0, 16);
  }
  if (!match) return refuse("a user password is needed");
  s.key = key;
  s.readable = true;
  return s;
}

// Returns false only for AES data, when there is no IV and block or when decryption yields
// nothing. Identity and RC4 always return true.
bool decryptStream(const Security& security, CryptMethod method, int64_t number, int64_t generation,
                   std::string_view data, uint64_t limit, std::string* out) {
  out->clear();
  std::string key = security.key;
  // The key for each object is the MD5 of the file key, the low 3 bytes of the object number, the
  // low 2 bytes of the generation and, for AESV2, "sAlT", cut to the file key's length plus 5 and
  // at most 16 bytes. For example, a 5-byte key gives 10 bytes.
  if (method == CryptMethod::kRc4 || method == CryptMethod::kAesV2) {
    std::string input = security.key;
    for (int i = 0; i < 3; ++i) input.push_back(static_cast<char>((number >> (8 * i)) & 0xff));
    for (int i = 0; i < 2; ++i) input.push_back(static_cast<char>((generation >> (8 * i)) & 0xff));
    if (method == CryptMethod::kAesV2) input += "sAlT";
    key = digest(EVP_md5(), input).substr(0, std::min<size_t>(security.key.size() + 5, 16));
  }
  // This limit leaves one block more than the limit; Identity and RC4 cut again to `limit` below.
  const std::string_view bounded = data.substr(0, static_cast<size_t>(std::min<uint64_t>(data.size(), limit + 16)));
  switch (method) {
    case CryptMethod::kIdentity:
      out->assign(bounded.substr(0, static_cast<size_t>(std::min<uint64_t>(bounded.size(), limit))));
      return true;
    case CryptMethod::kRc4:
      *out = rc4(key, bounded.substr(0, static_cast<size_t>(std::min<uint64_t>(bounded.size(), limit))));
      return true;
    case CryptMethod::kAesV2:
    case CryptMethod::kAesV3: {
      // The first block is the IV; a ragged end is left out, and padding removed where it is sound.
      if (data.size() < 32 || (method == CryptMethod::kAesV3 && key.size() != 32)) return false;
      // The body is the whole blocks after the IV, at most limit + 16 bytes. For example, 100
      // bytes of data give an 80-byte body, and the ragged 4 bytes are dropped.
      const std::string_view body = data.substr(16, std::min<uint64_t>(data.size() - 16, limit + 16) / 16 * 16);
      *out = aesCbc(false, key, data.substr(0, 16), body);
      if (out->empty()) return false;
      const auto pad = static_cast<uint8_t>(out->back());
      // Padding is stripped only when the whole body was decrypted without a cut, the last byte is
      // 1 to 16, and each of that many final bytes equals it.
      if (body.size() == data.size() - 16 && pad >= 1 && pad <= 16 && pad <= out->size() &&
          std::all_of(out->end() - pad, out->end(), [pad](char c) { return static_cast<uint8_t>(c) == pad; })) {
        out->resize(out->size() - pad);
      }
      // The trim to `limit` comes after the padding check, so the extra block only helps to
      // recognise the padding.
      if (out->size() > limit) out->resize(static_cast<size_t>(limit));
      return !out->empty();
    }
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

}  // namespace qf::pdf
