#include "registry/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace vex::registry {

namespace fs = std::filesystem;

namespace {

// The last phrase of each of the store's refusals, as users read them.
constexpr std::string_view kPathTraversal = "path traversal disallowed";
constexpr std::string_view kDuplicateName = "duplicate name";
constexpr std::string_view kSizeExceedsLimit = "size exceeds limit";
constexpr std::string_view kStoreClosed = "store already closed";

base::Status ClosedError() { return base::Status::Invalid(std::string(kStoreClosed)); }

// Lexically absolute and clean; the file system is not consulted.
std::string AbsClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Creates the parent directories of path (0777 before the umask).
base::Status EnsureParent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return base::Status::OK();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return base::Status::IOError("failed to ensure directories of the target path: mkdir " + parent.string() +
                                 ": " + base::ErrnoText(ec.value()));
  }
  return base::Status::OK();
}

base::Status CheckDescriptor(const Descriptor& desc, std::string_view digest, int64_t size) {
  if (size != desc.size) {
    return base::Status::Invalid(base::Sprintf("content size mismatch: expected %lld, got %lld",
                                               static_cast<long long>(desc.size),
                                               static_cast<long long>(size)));
  }
  if (digest != desc.digest) {
    return base::Status::Invalid("mismatched digest: expected " + desc.digest + ", got " +
                                 std::string(digest));
  }
  return base::Status::OK();
}

// Hashes and counts as bytes arrive; checks against the descriptor on Commit.
class Verifier {
 public:
  explicit Verifier(const Descriptor& desc) : desc_(desc) {}
  base::Status Add(std::string_view bytes) {
    written_ += static_cast<int64_t>(bytes.size());
    if (written_ > desc_.size) {
      return base::Status::Invalid(
          base::Sprintf("content size mismatch: more than %lld bytes", static_cast<long long>(desc_.size)));
    }
    hash_.Update(bytes);
    return base::Status::OK();
  }
  base::Status Finish() { return CheckDescriptor(desc_, "sha256:" + hash_.HexDigest(), written_); }

 private:
  const Descriptor& desc_;
  base::Sha256 hash_;
  int64_t written_ = 0;
};

}  // namespace

struct FileStore::Impl {
  class CheckedSink;
  class MemorySink;
  class FileSink;

  struct Entry {
    Descriptor desc;
    std::string path;                  // titled blobs: the file
    std::optional<std::string> bytes;  // untitled blobs: the content
  };

  std::string root;
  int64_t fallback_limit = 0;
  int64_t memory_limit = 0;

  mutable std::mutex mu;
  bool closed = false;
  std::map<std::string, Entry> blobs;  // by digest
  std::set<std::string> names;         // titles taken (or being written)
  std::map<std::string, Descriptor> tags;
  int64_t memory_held = 0;  // untitled bytes stored or being written

  // Claims room for an untitled blob; given back when its write fails.
  base::Status ReserveMemory(int64_t size) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ClosedError();
    if (size > memory_limit - memory_held) {
      return base::Status::Invalid(std::string(kSizeExceedsLimit))
          .Wrap(base::Sprintf("content size %lld exceeds push size limit %lld",
                              static_cast<long long>(memory_held + size),
                              static_cast<long long>(memory_limit)));
    }
    memory_held += size;
    return base::Status::OK();
  }
  void ReleaseMemory(int64_t size) {
    std::lock_guard<std::mutex> lock(mu);
    memory_held -= size;
  }

  // Claims a title for writing; released again when the write fails.
  base::Status ClaimName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ClosedError();
    if (!names.insert(name).second) {
      return base::Status::Invalid(std::string(kDuplicateName)).Wrap(name);
    }
    return base::Status::OK();
  }
  void ReleaseName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    names.erase(name);
  }
  // A copy of the stored entry, so the caller reads it without the lock.
  base::Result<Entry> Find(const Descriptor& desc) const {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ClosedError();
    auto it = blobs.find(desc.digest);
    if (it == blobs.end())
      return base::Status::NotFound(desc.digest + ": " + desc.media_type + ": not found");
    return it->second;
  }
  base::Status Insert(Entry entry) {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return ClosedError();
    std::string digest = entry.desc.digest;
    blobs.emplace(std::move(digest), std::move(entry));
    return base::Status::OK();
  }
  // The file a title maps to; refuses one that leaves the root.
  base::Result<std::string> ResolveWritePath(const std::string& title) const {
    std::string target = title;
    if (target.empty() || target.front() != '/') target = root + "/" + target;
    target = AbsClean(target);
    std::string rel = fs::path(target).lexically_relative(fs::path(root)).string();
    if (rel.empty() || rel == "." || rel == ".." || rel.rfind("../", 0) == 0) {
      return base::Status::Invalid(std::string(kPathTraversal)).Wrap("failed to resolve path for writing");
    }
    return target;
  }
  // Whether the real location of target's directory is still below the root,
  // after every link on the way is resolved.
  bool ParentStaysInRoot(const std::string& target) const {
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    fs::path real_parent = fs::canonical(fs::path(target).parent_path(), ec);
    if (ec) return false;
    std::string rel = real_parent.lexically_relative(real_root).string();
    return !rel.empty() && rel != ".." && rel.rfind("../", 0) != 0;
  }
  base::Result<std::string> ResolveReadPath(const std::string& path) const {
    if (!path.empty() && path.front() == '/') return path;
    return root + "/" + path;
  }
};

// Checks what it is given against its descriptor and, on Commit, hands the
// store the entry the derived sink seals. What a sink wrote before a
// successful Commit is the derived sink's to undo in its destructor.
class FileStore::Impl::CheckedSink : public BlobSink {
 public:
  base::Status Write(std::string_view bytes) final {
    VEX_RETURN_IF_ERROR(verify_.Add(bytes));
    return Keep(bytes);
  }
  base::Status Commit() final {
    VEX_RETURN_IF_ERROR(verify_.Finish());
    auto entry = Seal();
    if (!entry.ok()) return entry.status();
    VEX_RETURN_IF_ERROR(store_->Insert(std::move(*entry)));
    committed_ = true;
    return base::Status::OK();
  }

 protected:
  CheckedSink(FileStore::Impl* store, Descriptor desc)
      : store_(store), desc_(std::move(desc)), verify_(desc_) {}
  // Keeps bytes that passed the check so far.
  virtual base::Status Keep(std::string_view bytes) = 0;
  // Finishes what was kept into the store's entry.
  virtual base::Result<FileStore::Impl::Entry> Seal() = 0;
  bool committed() const { return committed_; }

  FileStore::Impl* const store_;
  const Descriptor desc_;

 private:
  Verifier verify_;
  bool committed_ = false;
};

// Holds an untitled blob in memory. Its room in the store's budget is
// claimed before it is created and given back unless Commit succeeds.
class FileStore::Impl::MemorySink : public CheckedSink {
 public:
  MemorySink(FileStore::Impl* store, Descriptor desc) : CheckedSink(store, std::move(desc)) {}
  ~MemorySink() override {
    if (!committed()) store_->ReleaseMemory(desc_.size);
  }

 private:
  base::Status Keep(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Status::OK();
  }
  base::Result<FileStore::Impl::Entry> Seal() override {
    return FileStore::Impl::Entry{desc_, "", std::move(bytes_)};
  }

  std::string bytes_;
};

// Writes a titled blob to its file. Until Commit succeeds the file is
// partial: the destructor removes it and gives the title back.
class FileStore::Impl::FileSink : public CheckedSink {
 public:
  FileSink(FileStore::Impl* store, Descriptor desc, std::string title, std::string path, base::UniqueFd fd)
      : CheckedSink(store, std::move(desc)),
        title_(std::move(title)),
        path_(std::move(path)),
        fd_(std::move(fd)) {}
  ~FileSink() override {
    if (committed()) return;
    fd_.reset();
    ::unlink(path_.c_str());
    store_->ReleaseName(title_);
  }

 private:
  base::Status Keep(std::string_view bytes) override {
    base::Status st = base::WriteAll(fd_.get(), bytes);
    if (!st.ok()) return st.Wrap("write " + path_);
    return base::Status::OK();
  }
  base::Result<FileStore::Impl::Entry> Seal() override {
    base::Status st = fd_.Close();
    if (!st.ok()) return st.Wrap("close " + path_);
    return FileStore::Impl::Entry{desc_, path_, std::nullopt};
  }

  std::string title_;
  std::string path_;
  base::UniqueFd fd_;
};

FileStore::FileStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileStore::~FileStore() { Close(); }

base::Result<std::unique_ptr<FileStore>> FileStore::New(std::string root, int64_t fallback_limit,
                                                        int64_t memory_limit) {
  if (root.empty()) root = ".";
  auto impl = std::make_unique<Impl>();
  impl->root = AbsClean(root);
  impl->fallback_limit = fallback_limit;
  impl->memory_limit = memory_limit;
  return std::unique_ptr<FileStore>(new FileStore(std::move(impl)));
}

base::Result<Descriptor> FileStore::Add(std::string_view name, std::string_view media_type,
                                        const std::string& path) {
  if (name.empty()) return base::Status::Invalid("missing name");
  auto full = impl_->ResolveReadPath(path);
  if (!full.ok()) return full.status();
  base::UniqueFd fd(::open(full->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoStatus("open", *full, errno);
  base::Sha256 hash;
  int64_t size = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("read", *full, errno);
    }
    if (n == 0) break;
    hash.Update(buf, static_cast<size_t>(n));
    size += n;
  }
  Descriptor desc;
  desc.media_type = media_type.empty() ? "application/vnd.oci.image.layer.v1.tar" : std::string(media_type);
  desc.digest = "sha256:" + hash.HexDigest();
  desc.size = size;
  desc.annotations[std::string(kAnnotationTitle)] = std::string(name);
  VEX_RETURN_IF_ERROR(AddKnown(desc, *full));
  return desc;
}

base::Status FileStore::AddKnown(const Descriptor& desc, const std::string& path) {
  std::optional<std::string> title = desc.Title();
  if (!title || title->empty()) return base::Status::Invalid("missing name");
  auto full = impl_->ResolveReadPath(path);
  if (!full.ok()) return full.status();
  struct stat st {};
  if (::stat(full->c_str(), &st) != 0) return base::ErrnoStatus("stat", *full, errno);
  if (S_ISDIR(st.st_mode)) return base::Status::Invalid(*full + ": is a directory");
  if (st.st_size != desc.size) {
    return base::Status::Invalid(base::Sprintf("%s: size %lld differs from the descriptor's %lld",
                                               full->c_str(), static_cast<long long>(st.st_size),
                                               static_cast<long long>(desc.size)));
  }
  VEX_RETURN_IF_ERROR(impl_->ClaimName(*title));
  base::Status st2 = impl_->Insert(Impl::Entry{desc, *full, std::nullopt});
  if (!st2.ok()) impl_->ReleaseName(*title);
  return st2;
}

base::Status FileStore::PushBytes(const Descriptor& desc, std::string_view bytes) {
  auto sink = Writer(desc);
  if (!sink.ok()) return sink.status();
  VEX_RETURN_IF_ERROR((*sink)->Write(bytes));
  return (*sink)->Commit();
}

base::Result<std::unique_ptr<BlobSink>> FileStore::Writer(const Descriptor& desc) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closed) return ClosedError();
  }
  std::optional<std::string> title = desc.Title();
  if (!title || title->empty()) {
    if (desc.size > impl_->fallback_limit) {
      return base::Status::Invalid(std::string(kSizeExceedsLimit))
          .Wrap(base::Sprintf("content size %lld exceeds push size limit %lld",
                              static_cast<long long>(desc.size),
                              static_cast<long long>(impl_->fallback_limit)));
    }
    VEX_RETURN_IF_ERROR(impl_->ReserveMemory(desc.size));
    return std::unique_ptr<BlobSink>(new Impl::MemorySink(impl_.get(), desc));
  }
  VEX_RETURN_IF_ERROR(impl_->ClaimName(*title));
  auto target = impl_->ResolveWritePath(*title);
  if (!target.ok()) {
    impl_->ReleaseName(*title);
    return target.status();
  }
  base::Status st = EnsureParent(*target);
  if (!st.ok()) {
    impl_->ReleaseName(*title);
    return st;
  }
  // Never write through a link planted where the blob should land: a link in
  // its place is removed, and the file is opened without following one.
  // A parent directory that is a link leading out of the root is refused.
  if (!impl_->ParentStaysInRoot(*target)) {
    impl_->ReleaseName(*title);
    return base::Status::Invalid(std::string(kPathTraversal)).Wrap("failed to resolve path for writing");
  }
  struct stat link_st {};
  if (::lstat(target->c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) ::unlink(target->c_str());
  base::UniqueFd fd(::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    impl_->ReleaseName(*title);
    return base::ErrnoStatus("open", *target, errno).Wrap("failed to create file " + *target);
  }
  return std::unique_ptr<BlobSink>(new Impl::FileSink(impl_.get(), desc, *title, *target, std::move(fd)));
}

base::Status FileStore::Tag(const Descriptor& desc, std::string_view reference) {
  if (reference.empty()) return base::Status::Invalid("missing reference");
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return ClosedError();
  if (impl_->blobs.count(desc.digest) == 0) {
    return base::Status::NotFound(desc.digest + ": " + desc.media_type + ": not found");
  }
  impl_->tags[std::string(reference)] = desc;
  return base::Status::OK();
}

base::Result<Descriptor> FileStore::Resolve(std::string_view reference) const {
  if (reference.empty()) return base::Status::Invalid("missing reference");
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return ClosedError();
  auto it = impl_->tags.find(std::string(reference));
  if (it == impl_->tags.end()) return base::Status::NotFound(std::string(reference) + ": not found");
  return it->second;
}

bool FileStore::Exists(const Descriptor& desc) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return !impl_->closed && impl_->blobs.count(desc.digest) > 0;
}

base::Result<std::string> FileStore::FetchBytes(const Descriptor& desc) const {
  base::Result<Impl::Entry> found = impl_->Find(desc);
  if (!found.ok()) return found.status();
  Impl::Entry& entry = *found;
  if (entry.bytes) return std::move(*entry.bytes);
  if (entry.desc.size > kMaxMetadataBytes) {
    return base::Status::Invalid(base::Sprintf("content size %lld exceeds fetch limit %lld",
                                               static_cast<long long>(entry.desc.size),
                                               static_cast<long long>(kMaxMetadataBytes)));
  }
  auto bytes = base::ReadFile(entry.path);
  if (!bytes.ok()) return bytes.status();
  VEX_RETURN_IF_ERROR(
      CheckDescriptor(entry.desc, base::Sha256Digest(*bytes), static_cast<int64_t>(bytes->size())));
  return bytes;
}

base::Result<std::string> FileStore::FilePath(const Descriptor& desc) const {
  base::Result<Impl::Entry> found = impl_->Find(desc);
  if (!found.ok()) return found.status();
  if (found->bytes) return base::Status::NotFound(desc.digest + ": held in memory, not in a file");
  return found->path;
}

base::Result<std::unique_ptr<BlobSource>> FileStore::Open(const Descriptor& desc) const {
  base::Result<Impl::Entry> found = impl_->Find(desc);
  if (!found.ok()) return found.status();
  if (found->bytes) return NewStringSource(std::move(*found->bytes));
  return NewFileSource(found->path);
}

base::Status FileStore::Close() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->closed) return base::Status::OK();
  impl_->closed = true;
  impl_->blobs.clear();
  impl_->tags.clear();
  return base::Status::OK();
}

}  // namespace vex::registry
