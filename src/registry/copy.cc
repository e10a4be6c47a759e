#include "registry/copy.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace vex::registry {

namespace {

constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";

base::Status CopyError(std::string_view op, std::string_view origin, const base::Status& cause) {
  return cause.Wrap("failed to perform " + base::Quote(op) + " on " + std::string(origin));
}
base::Status SourceError(std::string_view op, const base::Status& cause) {
  return CopyError(op, "source", cause);
}
base::Status DestError(std::string_view op, const base::Status& cause) {
  return CopyError(op, "destination", cause);
}

// Blobs up to this size are pushed without asking first whether the
// registry holds them (see PushTransfer::PushUnlessPresent).
constexpr int64_t kAskWhileUploadingBytes = 1 << 20;

// The empty JSON object "{}" is known by its digest, so it never needs a
// request: the store checks the digest of what it is given.

bool IsManifest(const Descriptor& d) {
  return d.media_type == kMediaTypeImageManifest || d.media_type == kMediaTypeImageIndex ||
         d.media_type == kDockerManifest || d.media_type == kDockerManifestList;
}

}  // namespace

std::map<std::string, std::string> ManifestAnnotations(std::string_view bytes) {
  std::map<std::string, std::string> out;
  auto doc = base::json::Parse(bytes);
  if (!doc.ok() || !doc->is_object()) return out;
  const base::json::Value* annotations = base::json::FindMember(*doc, "annotations");
  if (annotations == nullptr || !annotations->is_object()) return out;
  for (const auto& [key, value] : annotations->items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

base::Result<ManifestLinks> ParseManifestLinks(const Descriptor& desc, std::string_view bytes) {
  auto parsed = base::json::Parse(bytes);
  if (!parsed.ok()) return parsed.status().Wrap("failed to decode manifest " + desc.digest);
  const base::json::Value& doc = *parsed;
  if (!doc.is_object())
    return base::Status::Invalid("failed to decode manifest " + desc.digest + ": not an object");
  auto decode = [&](const base::json::Value& v) -> base::Result<Descriptor> {
    auto d = DescriptorFromJson(v);
    if (!d.ok()) return d.status().Wrap("failed to decode manifest " + desc.digest);
    return d;
  };
  auto decode_list = [&](const char* key, std::vector<Descriptor>* out) -> base::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return base::Status::OK();
    if (!it->is_array())
      return base::Status::Invalid("failed to decode manifest " + desc.digest + ": bad " + key);
    for (const auto& v : *it) {
      auto d = decode(v);
      if (!d.ok()) return d.status();
      out->push_back(std::move(*d));
    }
    return base::Status::OK();
  };
  std::string media_type = desc.media_type;
  if (!IsManifest(desc)) {
    auto declared = doc.find("mediaType");
    if (declared != doc.end() && declared->is_string())
      media_type = declared->get<std::string>();
    else if (doc.contains("manifests"))
      media_type = std::string(kMediaTypeImageIndex);
  }
  ManifestLinks links;
  if (media_type == kMediaTypeImageIndex || media_type == kDockerManifestList) {
    VEX_RETURN_IF_ERROR(decode_list("manifests", &links.manifests));
    return links;
  }
  auto config = doc.find("config");
  if (config != doc.end() && config->is_object()) {
    auto d = decode(*config);
    if (!d.ok()) return d.status();
    links.config = std::move(*d);
  }
  VEX_RETURN_IF_ERROR(decode_list("layers", &links.layers));
  return links;
}

namespace {

// Every node a manifest links to: config and layers, or manifests.
std::vector<Descriptor> AllLinks(const ManifestLinks& links) {
  std::vector<Descriptor> out;
  if (links.config) out.push_back(*links.config);
  out.insert(out.end(), links.layers.begin(), links.layers.end());
  out.insert(out.end(), links.manifests.begin(), links.manifests.end());
  return out;
}

// One side pair of a copy: how to read manifests from the source and how to
// move a node to the destination.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Bytes of a manifest below the root.
  virtual base::Result<std::string> FetchManifest(const Descriptor& desc) = 0;
  // Moves one node; false when the destination already had it.
  virtual base::Result<bool> CopyNode(const Descriptor& desc, const std::string* manifest_bytes) = 0;
  // Stores the root under the reference; false when it was already there.
  virtual base::Result<bool> CopyRoot(const Descriptor& desc, const std::string& bytes,
                                      std::string_view ref) = 0;
};

struct Node {
  Descriptor desc;
  std::optional<std::string> bytes;  // manifests only
  std::vector<std::string> successors;
  int height = 0;
};

class Graph {
 public:
  Graph(Transfer& transfer, const CopyOptions& opts) : transfer_(transfer), opts_(opts) {}

  // Adds the root and everything below it; returns the root's height.
  base::Result<int> AddRoot(const Descriptor& root, std::string bytes) {
    return Add(root, std::move(bytes), 0);
  }

  // Nodes below the root grouped by height, lowest first.
  std::vector<std::vector<const Node*>> Levels(const std::string& root_digest) const {
    std::vector<std::vector<const Node*>> levels;
    for (const auto& [digest, node] : nodes_) {
      if (digest == root_digest) continue;
      if (levels.size() <= static_cast<size_t>(node.height)) levels.resize(node.height + 1);
      levels[node.height].push_back(&node);
    }
    return levels;
  }

 private:
  // Manifests nest only a few levels deep; this bound stops a cycle.
  static constexpr int kMaxDepth = 16;

  base::Status Hold(int64_t size) {
    const int64_t budget = opts_.manifest_budget;
    if (size > budget - held_) {
      return base::Status::Invalid("size exceeds limit")
          .Wrap(base::Sprintf("content size %lld exceeds push size limit %lld",
                              static_cast<long long>(held_ + size), static_cast<long long>(budget)));
    }
    held_ += size;
    return base::Status::OK();
  }

  base::Result<int> Add(const Descriptor& desc, std::optional<std::string> bytes, int depth) {
    auto found = nodes_.find(desc.digest);
    if (found != nodes_.end()) return found->second.height;
    if (depth > kMaxDepth) return base::Status::Invalid("manifest graph too deep at " + desc.digest);
    Node node;
    node.desc = desc;
    // The root is a manifest whatever its descriptor says.
    if (IsManifest(desc) || bytes) {
      if (!bytes) {
        base::Status held = Hold(desc.size);
        if (!held.ok()) return SourceError("Fetch", held);
        auto fetched = transfer_.FetchManifest(desc);
        if (!fetched.ok()) return fetched.status();
        bytes = std::move(*fetched);
      } else {
        base::Status held = Hold(static_cast<int64_t>(bytes->size()));
        if (!held.ok()) return SourceError("Fetch", held);
      }
      auto links = ParseManifestLinks(desc, *bytes);
      if (!links.ok()) return links.status();
      base::Result<std::vector<Descriptor>> selected =
          opts_.select ? opts_.select(*links) : base::Result<std::vector<Descriptor>>(AllLinks(*links));
      if (!selected.ok()) return selected.status();
      for (const Descriptor& s : *selected) {
        auto h = Add(s, std::nullopt, depth + 1);
        if (!h.ok()) return h.status();
        node.height = std::max(node.height, *h + 1);
        node.successors.push_back(s.digest);
      }
    }
    node.bytes = std::move(bytes);
    int height = node.height;
    nodes_.emplace(desc.digest, std::move(node));
    return height;
  }

  Transfer& transfer_;
  const CopyOptions& opts_;
  int64_t held_ = 0;
  std::map<std::string, Node> nodes_;
};

// Runs the nodes of one level on at most `concurrency` threads; the first
// error stops the start of further nodes.
base::Status RunLevel(const std::vector<const Node*>& nodes, const Context& ctx, Transfer& transfer,
                      const CopyOptions& opts) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  base::Status first_error;
  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;
      size_t i = next.fetch_add(1);
      if (i >= nodes.size()) return;
      const Node& node = *nodes[i];
      base::Status st;
      if (ctx.IsCancelled()) {
        st = base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
      } else {
        auto copied = transfer.CopyNode(node.desc, node.bytes ? &*node.bytes : nullptr);
        if (!copied.ok()) {
          st = copied.status();
        } else if (*copied && opts.post_copy) {
          opts.post_copy(node.desc);
        }
      }
      if (!st.ok()) {
        std::lock_guard<std::mutex> lock(mu);
        if (first_error.ok()) first_error = st;
        failed.store(true);
        return;
      }
    }
  };
  size_t threads = std::min<size_t>(std::max(opts.concurrency, 1), nodes.size());
  if (threads <= 1) {
    worker();
    return first_error;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return first_error;
}

base::Result<Descriptor> RunCopy(const Context& ctx, Transfer& transfer, const Descriptor& root,
                                 const std::string& root_bytes, std::string_view dst_ref,
                                 const CopyOptions& opts) {
  Graph graph(transfer, opts);
  auto height = graph.AddRoot(root, root_bytes);
  if (!height.ok()) return height.status();
  for (const auto& level : graph.Levels(root.digest)) {
    VEX_RETURN_IF_ERROR(RunLevel(level, ctx, transfer, opts));
  }
  if (ctx.IsCancelled()) return base::Status::Error(base::ErrorKind::kCancelled, "context canceled");
  auto stored = transfer.CopyRoot(root, root_bytes, dst_ref);
  if (!stored.ok()) return stored.status();
  if (*stored && opts.post_copy) opts.post_copy(root);
  return root;
}

// Reports the bytes read from a blob source as they go, and takes them
// back when the upload starts over.
class CountingSource : public BlobSource {
 public:
  CountingSource(BlobSource& inner, const Descriptor& desc, const CopyOptions& opts)
      : inner_(inner), desc_(desc), opts_(opts) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Result<size_t> got = inner_.Read(buf, n);
    if (got.ok() && *got > 0) Report(static_cast<int64_t>(*got));
    return got;
  }
  bool Rewind() override {
    if (!inner_.Rewind()) return false;
    Report(-read_);
    return true;
  }

 private:
  void Report(int64_t n) {
    read_ += n;
    if (opts_.on_bytes && n != 0) opts_.on_bytes(desc_, n);
  }
  BlobSource& inner_;
  const Descriptor& desc_;
  const CopyOptions& opts_;
  int64_t read_ = 0;
};

// Store -> repository.
class PushTransfer : public Transfer {
 public:
  PushTransfer(const Context& ctx, FileStore& src, Target& dst, const CopyOptions& opts)
      : ctx_(ctx), src_(src), dst_(dst), opts_(opts) {}

  base::Result<std::string> FetchManifest(const Descriptor& desc) override {
    auto bytes = src_.FetchBytes(desc);
    if (!bytes.ok()) return SourceError("Fetch", bytes.status());
    return bytes;
  }

  base::Result<bool> CopyNode(const Descriptor& desc, const std::string* manifest_bytes) override {
    if (manifest_bytes) {
      base::Status st = dst_.PushManifest(ctx_, desc, *manifest_bytes, "");
      if (!st.ok()) return DestError("Push", st);
      return true;
    }
    if (desc.size <= kAskWhileUploadingBytes) return PushUnlessPresent(desc);
    auto exists = dst_.BlobExists(ctx_, desc);
    if (!exists.ok()) return DestError("Exists", exists.status());
    if (*exists) return false;
    auto source = src_.Open(desc);
    if (!source.ok()) return SourceError("Fetch", source.status());
    CountingSource counted(**source, desc, opts_);
    base::Status st = dst_.PushBlob(ctx_, desc, counted);
    if (!st.ok()) return DestError("Push", st);
    return true;
  }

  // A small blob is offered in the request that asks whether the registry
  // holds it: a request saved on every new blob, and a few bytes sent again
  // at worst, to a registry that does not mount.
  base::Result<bool> PushUnlessPresent(const Descriptor& desc) {
    auto source = src_.Open(desc);
    if (!source.ok()) return SourceError("Fetch", source.status());
    CountingSource counted(**source, desc, opts_);
    auto pushed = dst_.PushBlobUnlessPresent(ctx_, desc, counted);
    if (!pushed.ok()) return DestError("Push", pushed.status());
    return *pushed;
  }

  // The manifest goes up under its tag in one request, whether or not the
  // registry already holds it, so the tag always moves.
  base::Result<bool> CopyRoot(const Descriptor& desc, const std::string& bytes,
                              std::string_view ref) override {
    base::Status st = dst_.PushManifest(ctx_, desc, bytes, ref);
    if (!st.ok()) return DestError("Push", st);
    return true;
  }

 private:
  const Context& ctx_;
  FileStore& src_;
  Target& dst_;
  const CopyOptions& opts_;
};

// Records the store's own failure so that it is told apart from a failure
// of the download that feeds it, and reports the bytes as they arrive.
class RecordingSink : public BlobSink {
 public:
  RecordingSink(BlobSink& inner, const Descriptor& desc, const CopyOptions& opts)
      : inner_(inner), desc_(desc), opts_(opts) {}
  base::Status Write(std::string_view bytes) override {
    base::Status st = Record(inner_.Write(bytes));
    if (st.ok() && opts_.on_bytes && !bytes.empty())
      opts_.on_bytes(desc_, static_cast<int64_t>(bytes.size()));
    return st;
  }
  base::Status Commit() override { return Record(inner_.Commit()); }
  const base::Status& error() const { return error_; }

 private:
  base::Status Record(base::Status st) {
    if (!st.ok() && error_.ok()) error_ = st;
    return st;
  }
  BlobSink& inner_;
  const Descriptor& desc_;
  const CopyOptions& opts_;
  base::Status error_;
};

// Repository -> store.
class PullTransfer : public Transfer {
 public:
  PullTransfer(const Context& ctx, Target& src, FileStore& dst, const CopyOptions& opts)
      : ctx_(ctx), src_(src), dst_(dst), opts_(opts) {}

  base::Result<std::string> FetchManifest(const Descriptor& desc) override {
    auto bytes = src_.FetchManifestByDescriptor(ctx_, desc);
    if (!bytes.ok()) return SourceError("Fetch", bytes.status());
    return bytes;
  }

  base::Result<bool> CopyNode(const Descriptor& desc, const std::string* manifest_bytes) override {
    if (dst_.Exists(desc)) return false;
    if (!manifest_bytes && IsEmptyJSON(desc)) manifest_bytes = &empty_json_;
    if (manifest_bytes) {
      base::Status st = dst_.PushBytes(desc, *manifest_bytes);
      if (!st.ok()) return DestError("Push", st);
      return true;
    }
    auto sink = dst_.Writer(desc);
    if (!sink.ok()) return DestError("Push", sink.status());
    RecordingSink recording(**sink, desc, opts_);
    base::Status st = src_.FetchBlob(ctx_, desc, recording);
    if (!st.ok()) {
      if (!recording.error().ok()) return DestError("Push", recording.error());
      return SourceError("Fetch", st);
    }
    return true;
  }

  base::Result<bool> CopyRoot(const Descriptor& desc, const std::string& bytes,
                              std::string_view ref) override {
    bool stored = false;
    if (!dst_.Exists(desc)) {
      base::Status st = dst_.PushBytes(desc, bytes);
      if (!st.ok()) return DestError("Push", st);
      stored = true;
    }
    base::Status st = dst_.Tag(desc, ref);
    if (!st.ok()) return DestError("Tag", st);
    return stored;
  }

 private:
  const Context& ctx_;
  Target& src_;
  FileStore& dst_;
  const CopyOptions& opts_;
  const std::string empty_json_{kEmptyJSON};
};

}  // namespace

base::Result<Descriptor> CopyToRepository(const Context& ctx, FileStore& src, std::string_view src_ref,
                                          Target& dst, std::string_view dst_ref, const CopyOptions& opts) {
  if (dst_ref.empty()) dst_ref = src_ref;
  auto root = src.Resolve(src_ref);
  if (!root.ok()) return SourceError("Resolve", root.status());
  auto bytes = src.FetchBytes(*root);
  if (!bytes.ok()) return SourceError("Fetch", bytes.status());
  PushTransfer transfer(ctx, src, dst, opts);
  return RunCopy(ctx, transfer, *root, *bytes, dst_ref, opts);
}

base::Result<Descriptor> CopyFromRepository(const Context& ctx, Target& src, std::string_view src_ref,
                                            FileStore& dst, std::string_view dst_ref,
                                            const CopyOptions& opts) {
  if (dst_ref.empty()) dst_ref = src_ref;
  auto manifest = src.FetchManifest(ctx, src_ref);
  if (!manifest.ok()) return SourceError("FetchReference", manifest.status());
  PullTransfer transfer(ctx, src, dst, opts);
  return RunCopy(ctx, transfer, manifest->descriptor, manifest->bytes, dst_ref, opts);
}

}  // namespace vex::registry
