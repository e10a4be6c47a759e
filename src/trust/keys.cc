#include "trust/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vex::trust {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kSaltBytes = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A string member of a JSON object that base64 decodes; `what` names it.
base::Result<std::string> base64Member(const base::json::Value& object, std::string_view key,
                                       std::string_view what) {
  const base::json::Value* v = object.is_object() ? base::json::FindMember(object, key) : nullptr;
  std::string out;
  if (v == nullptr || !v->is_string() || !base::Base64Decode(v->get<std::string>(), &out)) {
    return base::Status::Invalid(std::string(what) + " is missing or not base64");
  }
  return out;
}

// A positive integer member of a JSON object.
base::Result<uint64_t> countMember(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.is_object() ? base::json::FindMember(object, key) : nullptr;
  if (v == nullptr || !v->is_number_unsigned() || v->get<uint64_t>() == 0) {
    return base::Status::Invalid("scrypt parameter " + std::string(key) +
                                 " is missing or not a positive integer");
  }
  return v->get<uint64_t>();
}

// The name member of a JSON object, or empty.
std::string nameOf(const base::json::Value& object) {
  const base::json::Value* v = object.is_object() ? base::json::FindMember(object, "name") : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The PKCS#8 DER inside an encrypted key's JSON.
base::Result<Secret> decryptKey(std::string_view json_text, const PasswordSource& password) {
  auto doc = base::json::Parse(json_text);
  if (!doc.ok() || !doc->is_object()) return base::Status::Invalid("the encrypted key is not a JSON object");
  const base::json::Value* kdf = base::json::FindMember(*doc, "kdf");
  const base::json::Value* cipher = base::json::FindMember(*doc, "cipher");
  if (kdf == nullptr || nameOf(*kdf) != "scrypt") {
    return base::Status::Invalid("unsupported key derivation: only scrypt is supported");
  }
  if (cipher == nullptr || nameOf(*cipher) != "nacl/secretbox") {
    return base::Status::Invalid("unsupported cipher: only nacl/secretbox is supported");
  }
  const base::json::Value* params = base::json::FindMember(*kdf, "params");
  if (params == nullptr) return base::Status::Invalid("scrypt parameters are missing");
  auto n = countMember(*params, "N");
  if (!n.ok()) return n.status();
  auto r = countMember(*params, "r");
  if (!r.ok()) return r.status();
  auto p = countMember(*params, "p");
  if (!p.ok()) return p.status();
  auto salt = base64Member(*kdf, "salt", "the salt");
  if (!salt.ok()) return salt.status();
  auto nonce = base64Member(*cipher, "nonce", "the nonce");
  if (!nonce.ok()) return nonce.status();
  if (nonce->size() != kSecretboxNonceBytes) return base::Status::Invalid("the nonce is not 24 bytes");
  auto ciphertext = base64Member(*doc, "ciphertext", "the ciphertext");
  if (!ciphertext.ok()) return ciphertext.status();

  auto pass = password ? password() : base::Result<std::string>(base::Status::Invalid("no password given"));
  if (!pass.ok()) return pass.status();
  Secret pass_secret(std::move(*pass));
  auto box_key = Scrypt(pass_secret.view(), *salt, *n, *r, *p, kSecretboxKeyBytes);
  if (!box_key.ok()) return box_key.status();
  auto der = SecretboxOpen(box_key->view(), *nonce, *ciphertext);
  if (!der.ok()) {
    return base::Status::Invalid("failed to decrypt private key: wrong password, or the key file is damaged");
  }
  return der;
}

}  // namespace

base::Result<PemBlock> DecodePem(std::string_view text) {
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return base::Status::Invalid("no PEM block found");
  size_t label_start = begin + kBegin.size();
  size_t label_end = text.find(kDashes, label_start);
  size_t line_end = text.find('\n', label_start);
  if (label_end == std::string_view::npos || label_end > line_end) {
    return base::Status::Invalid("no PEM block found");
  }
  PemBlock block;
  block.label = std::string(text.substr(label_start, label_end - label_start));
  const std::string end_line = std::string(kEnd) + block.label + std::string(kDashes);
  size_t body_start = label_end + kDashes.size();
  size_t end = text.find(end_line, body_start);
  if (end == std::string_view::npos) {
    return base::Status::Invalid("PEM block " + base::Quote(block.label) + " has no end line");
  }
  std::string body;
  for (char c : text.substr(body_start, end - body_start)) {
    if (!isSpace(c)) body.push_back(c);
  }
  if (body.empty() || !base::Base64Decode(body, &block.der)) {
    Wipe(&body);
    return base::Status::Invalid("PEM block " + base::Quote(block.label) + " is not valid base64");
  }
  Wipe(&body);
  return block;
}

std::string EncodePem(std::string_view label, std::string_view der) {
  std::string body = base::Base64Encode(der);
  std::string out = std::string(kBegin) + std::string(label) + std::string(kDashes) + "\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  out += std::string(kEnd) + std::string(label) + std::string(kDashes) + "\n";
  Wipe(&body);
  return out;
}

base::Result<PublicKey> ReadPublicKey(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block.ok()) return block.status();
  if (block->label != "PUBLIC KEY") {
    return base::Status::Invalid("not a public key: the PEM block is " + base::Quote(block->label) +
                                 ", not \"PUBLIC KEY\"");
  }
  return PublicKey::FromDer(block->der);
}

std::string PublicKeyPem(const PublicKey& key) { return EncodePem("PUBLIC KEY", key.Der()); }

base::Result<SigningKey> ReadSigningKey(std::string_view pem, const PasswordSource& password) {
  auto block = DecodePem(pem);
  if (!block.ok()) return block.status();
  Secret der(std::move(block->der));
  if (block->label == "PRIVATE KEY" || block->label == "EC PRIVATE KEY")
    return SigningKey::FromDer(der.view());
  if (block->label == kEncryptedKeyLabel || block->label == kOlderEncryptedKeyLabel) {
    auto plain = decryptKey(der.view(), password);
    if (!plain.ok()) return plain.status();
    return SigningKey::FromDer(plain->view());
  }
  return base::Status::Invalid("unsupported private key format " + base::Quote(block->label) +
                               ": use a PKCS#8 \"PRIVATE KEY\" or an encrypted key made by key generate");
}

base::Result<SigningKey> LoadSigningKey(const std::string& path, const PasswordSource& password) {
  auto text = base::ReadRegularFile(path, kMaxKeyFileBytes);
  if (!text.ok())
    return text.status().Wrap(base::Sprintf("failed to read key %s", base::Quote(path).c_str()));
  Secret pem(std::move(*text));
  auto key = ReadSigningKey(pem.view(), password);
  if (!key.ok()) return key.status().Wrap(base::Sprintf("invalid key %s", base::Quote(path).c_str()));
  return key;
}

base::Result<std::string> EncryptSigningKey(const SigningKey& key, std::string_view password) {
  auto der = key.Pkcs8Der();
  if (!der.ok()) return der.status();
  auto salt = RandomBytes(kSaltBytes);
  if (!salt.ok()) return salt.status();
  auto nonce = RandomBytes(kSecretboxNonceBytes);
  if (!nonce.ok()) return nonce.status();
  auto box_key = Scrypt(password, *salt, kKeyScryptN, kKeyScryptR, kKeyScryptP, kSecretboxKeyBytes);
  if (!box_key.ok()) return box_key.status();
  auto box = SecretboxSeal(box_key->view(), *nonce, der->view());
  if (!box.ok()) return box.status();

  base::json::Value doc = base::json::Value::object();
  doc["kdf"]["name"] = "scrypt";
  doc["kdf"]["params"]["N"] = kKeyScryptN;
  doc["kdf"]["params"]["r"] = kKeyScryptR;
  doc["kdf"]["params"]["p"] = kKeyScryptP;
  doc["kdf"]["salt"] = base::Base64Encode(*salt);
  doc["cipher"]["name"] = "nacl/secretbox";
  doc["cipher"]["nonce"] = base::Base64Encode(*nonce);
  doc["ciphertext"] = base::Base64Encode(*box);
  return EncodePem(kEncryptedKeyLabel, base::json::Write(doc, {.indent = 0, .escape_html = false}));
}

KeyPairPaths KeyPairPathsOf(const std::string& prefix) { return {prefix + ".key", prefix + ".pub"}; }

namespace {

// Creates path (which must not exist) with mode (before the umask) and the
// bytes, flushed to disk; removes it again when that fails.
base::Status createNew(const std::string& path, std::string_view bytes, mode_t mode) {
  VEX_RETURN_IF_ERROR(base::CheckPathArg("open", path));
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno == EEXIST)
      return base::Status::Invalid(base::Sprintf("%s already exists; not overwritten", path.c_str()));
    return base::ErrnoStatus("create", path, errno);
  }
  base::Status st = base::WriteAll(fd.get(), bytes);
  if (st.ok() && ::fsync(fd.get()) != 0) st = base::ErrnoStatus("sync", path, errno);
  if (st.ok()) st = fd.Close();
  if (!st.ok()) ::unlink(path.c_str());
  return st;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Status CheckKeyPairFree(const std::string& prefix) {
  const KeyPairPaths paths = KeyPairPathsOf(prefix);
  for (const std::string& path : {paths.private_key, paths.public_key}) {
    if (exists(path))
      return base::Status::Invalid(base::Sprintf("%s already exists; not overwritten", path.c_str()));
  }
  return base::Status::OK();
}

base::Status WriteKeyPair(const std::string& prefix, const SigningKey& key, std::string_view password) {
  const KeyPairPaths paths = KeyPairPathsOf(prefix);
  VEX_RETURN_IF_ERROR(CheckKeyPairFree(prefix));
  auto pem = EncryptSigningKey(key, password);
  if (!pem.ok()) return pem.status();
  Secret private_pem(std::move(*pem));
  VEX_RETURN_IF_ERROR(createNew(paths.private_key, private_pem.view(), 0600));
  base::Status st = createNew(paths.public_key, PublicKeyPem(key.Public()), 0644);
  if (!st.ok()) ::unlink(paths.private_key.c_str());
  return st;
}

}  // namespace vex::trust
