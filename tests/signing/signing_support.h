// Helpers of the signed-skills tests: keys made by openssl and by the tool,
// the signature tag read back through skopeo and the registry's storage,
// signatures checked by tools that are not ours (openssl, @sigstore/verify
// on Node), an independent signer (tests/signing/cosign_tools.py), signature
// manifests built here and pushed through skopeo, and the project file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "cmd/install_support.h"

namespace vex::testing {

inline constexpr char kPayloadMediaType[] = "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr char kSignatureAnnotation[] = "dev.cosignproject.cosign/signature";
inline constexpr char kKeyPasswordEnv[] = "VEX_SKILL_KEY_PASSWORD";

inline std::string CosignTools() { return SourceDir() + "/tests/signing/cosign_tools.py"; }

// "sha256-<hex>.sig" of a digest.
inline std::string SigTag(const std::string& digest) { return "sha256-" + digest.substr(7) + ".sig"; }

inline ProcessResult MustRun(const std::vector<std::string>& argv, const ProcessOptions& o = {}) {
  ProcessResult r = RunProcess(argv, o);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r;
}

// An unencrypted P-256 PKCS#8 key made by openssl at path; its public PEM
// at path + ".pub".
inline void OpensslKey(const std::string& path) {
  MustRun({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
  MustRun({"openssl", "pkey", "-in", path, "-pubout", "-out", path + ".pub"});
}

// "sha256:<hex>" of a public key's DER, computed by openssl.
inline std::string OpensslFingerprint(const std::string& pub) {
  ProcessResult r = MustRun({"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER"});
  return DigestOf(r.out);
}

// The manifest the registry holds for repo at a tag or digest.
inline std::string RawManifest(const RegistryHarness& h, const std::string& repo, const std::string& ref) {
  const std::string sep = ref.starts_with("sha256:") ? "@" : ":";
  ProcessResult r = h.Skopeo({"inspect", "--raw", h.DockerRef(repo + sep + ref)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

inline nlohmann::json SigManifestOf(const RegistryHarness& h, const std::string& repo,
                                    const std::string& digest) {
  return nlohmann::json::parse(RawManifest(h, repo, SigTag(digest)));
}

// A blob's bytes, read from the registry's storage.
inline std::string StoredBlob(const RegistryHarness& h, const std::string& digest) {
  const std::string hex = digest.substr(7);
  return ReadOr(h.storage_dir() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex +
                "/data");
}

// One signature as the format stores it.
struct Sig {
  std::string payload;
  std::string signature;                           // base64
  std::map<std::string, std::string> annotations;  // more besides the signature's
};

// The signatures of digest in repo, payloads read from storage.
inline std::vector<Sig> SignaturesOf(const RegistryHarness& h, const std::string& repo,
                                     const std::string& digest) {
  std::vector<Sig> out;
  const nlohmann::json manifest = SigManifestOf(h, repo, digest);
  for (const auto& layer : manifest["layers"]) {
    EXPECT_EQ(layer["mediaType"], kPayloadMediaType);
    out.push_back({StoredBlob(h, layer["digest"]), layer["annotations"][kSignatureAnnotation], {}});
  }
  return out;
}

// Pushes a signature manifest with these layers as repo's signature tag of
// digest, through skopeo.
inline void PushSigManifest(const RegistryHarness& h, const std::string& repo, const std::string& digest,
                            const std::vector<Sig>& sigs, const std::string& work_dir) {
  std::vector<LayoutBlob> layers;
  std::vector<std::string> blobs;
  nlohmann::ordered_json diff_ids = nlohmann::ordered_json::array();
  for (const Sig& s : sigs) {
    LayoutBlob blob{kPayloadMediaType, s.payload, s.annotations};
    blob.annotations[kSignatureAnnotation] = s.signature;
    layers.push_back(blob);
    blobs.push_back(s.payload);
    diff_ids.push_back(DigestOf(s.payload));
  }
  nlohmann::ordered_json config_doc = {{"architecture", ""},
                                       {"os", ""},
                                       {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}},
                                       {"config", nlohmann::ordered_json::object()}};
  LayoutBlob config{"application/vnd.oci.image.config.v1+json", config_doc.dump(), {}};
  blobs.push_back(config.data);
  const std::string tag = SigTag(digest);
  const std::string dir = work_dir + "/sig-layout-" + std::to_string(std::rand());
  WriteOciLayout(dir, tag, BuildManifest(config, layers), blobs);
  ProcessResult r = h.Skopeo({"copy", "--quiet", "oci:" + dir + ":" + tag, h.DockerRef(repo + ":" + tag)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::filesystem::remove_all(dir);
}

// Puts manifest bytes under repo:tag with one request (the layers it names
// must be in the repository already).
inline void PutManifestBytes(const RegistryHarness& h, const std::string& repo, const std::string& tag,
                             const std::string& bytes, const std::string& work_dir) {
  const std::string file = work_dir + "/manifest-" + std::to_string(std::rand()) + ".json";
  WriteTestFile(file, bytes);
  ProcessResult r = h.Curl({"-f", "-u", h.username() + ":" + h.password(), "-X", "PUT", "-H",
                            "Content-Type: application/vnd.oci.image.manifest.v1+json", "--data-binary",
                            "@" + file, "https://" + h.host() + "/v2/" + repo + "/manifests/" + tag});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::filesystem::remove(file);
}

// The independent signer: a payload for reference@digest and its base64
// signature by the PKCS#8 key at key_pem.
inline Sig PythonSign(const std::string& key_pem, const std::string& reference, const std::string& digest,
                      const std::string& work_dir) {
  const std::string payload_file = work_dir + "/payload-" + std::to_string(std::rand());
  ProcessResult r =
      MustRun({"/usr/bin/python3", CosignTools(), "sign", key_pem, reference, digest, payload_file});
  Sig s{ReadOr(payload_file), r.out, {}};
  while (!s.signature.empty() && s.signature.back() == '\n') s.signature.pop_back();
  std::filesystem::remove(payload_file);
  return s;
}

// Whether `openssl dgst -sha256 -verify` accepts the signature of the payload.
inline bool OpensslVerifies(const std::string& pub, const Sig& s, const std::string& work_dir) {
  const std::string payload = work_dir + "/check-payload", sig = work_dir + "/check-sig";
  WriteTestFile(payload, s.payload);
  WriteTestFile(sig + ".b64", s.signature);
  if (RunProcess({"openssl", "base64", "-d", "-A", "-in", sig + ".b64", "-out", sig}).exit_code != 0)
    return false;
  return RunProcess({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, payload}).exit_code ==
         0;
}

// Whether @sigstore/verify (on Node) accepts it, given as a message
// signature bundle naming the bare public key.
inline bool SigstoreVerifies(const std::string& pub, const Sig& s, const std::string& work_dir) {
  const std::string payload = work_dir + "/check-payload";
  WriteTestFile(payload, s.payload);
  ProcessOptions o;
  o.env["NODE_PATH"] = VEX_SIGSTORE_NODE_MODULES;
  ProcessResult r =
      RunProcess({"node", SourceDir() + "/tests/signing/sigstore/verify.js", pub, payload, s.signature}, o);
  if (r.exit_code != 0 && r.err.find("not verified") == std::string::npos) {
    ADD_FAILURE() << "node did not run the verifier: " << r.err;
  }
  return r.exit_code == 0;
}

// A project file holding `trust`.
inline void WriteProjectPolicy(const VexSandbox& box, const nlohmann::json& trust) {
  WriteTestFile(box.Path("vex-skill.json"), nlohmann::json{{"trust", trust}}.dump(2) + "\n");
}

// A policy trusting the public keys (files copied into the project's keys/)
// for the sandbox's registry and the namespace (every one when empty).
inline void TrustKeys(const VexSandbox& box, const RegistryHarness& h, const std::vector<std::string>& pubs,
                      const std::string& ns = "") {
  nlohmann::json keys = nlohmann::json::array();
  for (size_t i = 0; i < pubs.size(); ++i) {
    const std::string rel = "keys/key" + std::to_string(i) + ".pub";
    WriteTestFile(box.Path(rel), ReadOr(pubs[i]));
    keys.push_back({{"name", "key" + std::to_string(i)}, {"file", rel}});
  }
  nlohmann::json rule = {{"registry", h.host()}};
  if (!ns.empty()) rule["namespace"] = ns;
  WriteProjectPolicy(box, {{"keys", keys}, {"signed", {rule}}});
}

}  // namespace vex::testing
