#include "registry/types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"
#include "registry/url.h"

namespace vex::registry {

namespace {

using base::Result;
using base::Status;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Standard Base64 with padding, as encoding/json writes []byte.
Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Status::Invalid("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = base::Base64Digit(c)) < 0) {
        return Status::Invalid(base::Sprintf("illegal base64 data at input byte %zu", i + k));
      }
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

Result<std::string> StringMember(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = base::json::FindMember(v, key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) {
    return Status::Invalid(base::Sprintf("descriptor member %s is not a string", std::string(key).c_str()));
  }
  return m->get<std::string>();
}

// A component of a repository path: lower-case alphanumeric runs joined by
// ".", "_", "__" or any number of "-".
bool ValidPathComponent(std::string_view c) {
  if (c.empty() || !IsLowerAlnum(c.front()) || !IsLowerAlnum(c.back())) return false;
  size_t i = 0;
  while (i < c.size()) {
    if (IsLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < c.size() && !IsLowerAlnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

bool ValidRepository(std::string_view repo) {
  size_t start = 0;
  while (true) {
    size_t slash = repo.find('/', start);
    std::string_view comp = repo.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!ValidPathComponent(comp)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HostByteAllowed(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// True when "dummy://" + registry parses as a URL whose host is exactly the
// registry text: a host name or address with an optional numeric port, and
// nothing that would start a path, query, fragment or user part.
bool ValidRegistry(std::string_view reg) {
  if (reg.empty()) return false;
  for (unsigned char c : reg) {
    if (!HostByteAllowed(c)) return false;
  }
  if (reg.front() == '[') {
    size_t close = reg.find(']');
    if (close == std::string_view::npos) return false;
    return ValidPort(reg.substr(close + 1));
  }
  size_t colon = reg.rfind(':');
  if (colon != std::string_view::npos) return ValidPort(reg.substr(colon));
  return true;
}

bool TagGrammar(std::string_view tag) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (tag.empty() || tag.size() > 128 || !word(tag[0])) return false;
  for (char c : tag) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

class StringSource : public BlobSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class FileSource : public BlobSource {
 public:
  FileSource(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::ErrnoStatus("read", path_, errno);
    }
  }
  bool Rewind() override { return ::lseek(fd_.get(), 0, SEEK_SET) == 0; }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

}  // namespace

std::optional<std::string> Descriptor::Title() const {
  auto it = annotations.find(std::string(kAnnotationTitle));
  if (it == annotations.end()) return std::nullopt;
  return it->second;
}

Descriptor EmptyJSONDescriptor() {
  Descriptor d;
  d.media_type = std::string(kMediaTypeEmptyJSON);
  d.digest = std::string(kEmptyJSONDigest);
  d.size = static_cast<int64_t>(kEmptyJSON.size());
  return d;
}

bool IsEmptyJSON(const Descriptor& d) {
  return d.digest == kEmptyJSONDigest && d.size == static_cast<int64_t>(kEmptyJSON.size());
}

base::json::Value DescriptorToJson(const Descriptor& d) {
  base::json::Value v = base::json::Value::object();
  v["mediaType"] = d.media_type;
  if (!d.artifact_type.empty()) v["artifactType"] = d.artifact_type;
  v["digest"] = d.digest;
  v["size"] = d.size;
  if (!d.annotations.empty()) {
    base::json::Value a = base::json::Value::object();
    for (const auto& [k, val] : d.annotations) a[k] = val;
    v["annotations"] = std::move(a);
  }
  if (d.data.has_value() && !d.data->empty()) v["data"] = base::Base64Encode(*d.data);
  return v;
}

Result<Descriptor> DescriptorFromJson(const base::json::Value& v) {
  if (!v.is_object()) return Status::Invalid("descriptor is not a JSON object");
  Descriptor d;
  auto media = StringMember(v, "mediaType");
  if (!media.ok()) return media.status();
  d.media_type = *media;
  auto artifact = StringMember(v, "artifactType");
  if (!artifact.ok()) return artifact.status();
  d.artifact_type = *artifact;
  auto digest = StringMember(v, "digest");
  if (!digest.ok()) return digest.status();
  d.digest = *digest;
  if (const base::json::Value* size = base::json::FindMember(v, "size"); size && !size->is_null()) {
    if (!size->is_number_integer()) return Status::Invalid("descriptor member size is not an integer");
    d.size = size->get<int64_t>();
    if (d.size < 0) return Status::Invalid("descriptor member size is negative");
  }
  if (const base::json::Value* a = base::json::FindMember(v, "annotations"); a && !a->is_null()) {
    if (!a->is_object()) return Status::Invalid("descriptor member annotations is not an object");
    for (const auto& [k, val] : a->items()) {
      if (!val.is_string())
        return Status::Invalid("descriptor annotation " + base::Quote(k) + " is not a string");
      d.annotations[k] = val.get<std::string>();
    }
  }
  auto data = StringMember(v, "data");
  if (!data.ok()) return data.status();
  if (!data->empty()) {
    auto raw = Base64Decode(*data);
    if (!raw.ok()) return raw.status().Wrap("descriptor member data");
    d.data = std::move(raw).value();
  }
  return d;
}

Status ValidateDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  bool ok = digest.size() == kPrefix.size() + 64 && digest.substr(0, kPrefix.size()) == kPrefix;
  for (size_t i = kPrefix.size(); ok && i < digest.size(); ++i) ok = IsLowerHex(digest[i]);
  if (!ok) return Status::Invalid("invalid digest " + base::Quote(digest));
  return Status::OK();
}

Context Context::WithScope(std::string scope) const {
  Context c = *this;
  c.scopes.push_back(std::move(scope));
  return c;
}

std::string RepositoryScope(std::string_view repository, bool push) {
  return "repository:" + std::string(repository) + (push ? ":pull,push" : ":pull");
}

Result<Reference> Reference::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Status::Invalid("invalid reference: missing registry or repository");
  }
  Reference ref;
  ref.registry = std::string(text.substr(0, slash));
  std::string_view path = text.substr(slash + 1);
  bool is_digest = false;
  if (size_t at = path.find('@'); at != std::string_view::npos) {
    ref.reference = std::string(path.substr(at + 1));
    path = path.substr(0, at);
    path = path.substr(0, path.find(':'));  // a tag before the digest is dropped
    is_digest = true;
  } else if (size_t colon = path.find(':'); colon != std::string_view::npos) {
    ref.reference = std::string(path.substr(colon + 1));
    path = path.substr(0, colon);
  }
  ref.repository = std::string(path);
  if (!ValidRegistry(ref.registry)) {
    // A password written into the registry text stays out of the message.
    return Status::Invalid("invalid reference: invalid registry " + base::Quote(RedactURL(ref.registry)));
  }
  if (!ValidRepository(ref.repository)) {
    return Status::Invalid("invalid reference: invalid repository " + base::Quote(ref.repository));
  }
  if (ref.reference.empty()) return ref;
  if (is_digest && !ValidateDigest(ref.reference).ok()) {
    return Status::Invalid("invalid reference: invalid digest " + base::Quote(ref.reference));
  }
  if (!is_digest && !TagGrammar(ref.reference)) {
    return Status::Invalid("invalid reference: invalid tag " + base::Quote(ref.reference));
  }
  return ref;
}

std::string Reference::String() const {
  std::string s = registry + "/" + repository;
  if (reference.empty()) return s;
  if (ValidateDigest(reference).ok()) return s + "@" + reference;
  return s + ":" + reference;
}

std::unique_ptr<BlobSource> NewStringSource(std::string bytes) {
  return std::make_unique<StringSource>(std::move(bytes));
}

Result<std::unique_ptr<BlobSource>> NewFileSource(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoStatus("open", path, errno);
  return std::unique_ptr<BlobSource>(std::make_unique<FileSource>(path, base::UniqueFd(fd)));
}

bool IsValidTag(std::string_view tag) { return TagGrammar(tag); }

bool IsValidRepository(std::string_view repository) { return ValidRepository(repository); }

std::string APIHost(std::string_view registry) {
  return registry == "docker.io" ? "registry-1.docker.io" : std::string(registry);
}

}  // namespace vex::registry
