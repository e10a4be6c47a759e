// A project policy through the built binary against the real registry:
// install, update, restore and verify take a skill only when a trusted key
// signed exactly the manifest digest being installed, refuse it otherwise
// with one message per reason and without writing anything, record the
// signer in the lock, and read a signature made by an independent signer or
// copied to another registry by skopeo. What the registry serves under the
// signature tag is hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "signing/signing_support.h"

namespace vex::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRecord[] = ".vex-skill-installed.json";

class SignedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.emplace(h_);
    OpensslKey(box_->Path("trusted.pem"));
    OpensslKey(box_->Path("other.pem"));
  }
  std::string Key(const std::string& name) const { return box_->Path(name + ".pem"); }
  std::string Pub(const std::string& name) const { return box_->Path(name + ".pem.pub"); }
  // Pushes <ns>/<name>:<version> and signs it with the named key (none: "").
  std::string Publish(const std::string& name, const std::string& version, const std::string& key,
                      const std::string& ns = "skills") {
    const std::string digest = PushSkill(h_, ns, name, version, box_->root());
    if (!key.empty()) {
      ProcessResult r =
          box_->Run({"sign", h_.host() + "/" + ns + "/" + name + "@" + digest, "--key", Key(key), "-q"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return digest;
  }
  std::string Ref(const std::string& name, const std::string& version,
                  const std::string& ns = "skills") const {
    return h_.host() + "/" + ns + "/" + name + ":" + version;
  }
  // Expects a refused run: exit status 1, the last line `message`, and
  // nothing changed in the working directory but what was there.
  void ExpectRefused(const ProcessResult& r, const std::string& message,
                     const std::vector<std::string>& before) {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(LastLine(r.err), message) << r.err;
    EXPECT_EQ(TreeOf(box_->cwd()), before);
    EXPECT_EQ(Leftovers(box_->cwd()), std::vector<std::string>{});
  }
  std::string Unsigned(const std::string& name, const std::string& digest) const {
    return "not signed: no signature of " + digest + " in " + h_.host() + "/skills/" + name;
  }
  static std::string Untrusted(size_t n, const std::string& digest) {
    return "no trusted signature: none of the " + std::to_string(n) + " signature(s) of " + digest +
           " verifies with a key the project trusts";
  }

  RegistryHarness& h_ = RegistryHarness::Shared();
  std::optional<VexSandbox> box_;
};

TEST_F(SignedInstallTest, ASignedSkillInstallsAndTheLockNamesItsSigner) {
  const std::string digest = Publish("signed-ok", "1.0.0", "trusted");
  TrustKeys(*box_, h_, {Pub("other"), Pub("trusted")});
  ProcessResult r = box_->Run({"install", "signed-ok"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string fp = OpensslFingerprint(Pub("trusted"));
  EXPECT_NE(r.out.find("   ✓ Signed by trusted key key1 (" + fp + ")\n📥 Pulling"), std::string::npos)
      << r.out;
  auto lock = nlohmann::json::parse(box_->Lock());
  EXPECT_EQ(lock["skills"][0]["digest"], digest);
  EXPECT_EQ(lock["skills"][0]["signed_by"], fp);
  // The digest the check filled in is no pin of the user's.
  EXPECT_EQ(lock["skills"][0].count("pinned"), 0u) << box_->Lock();
  EXPECT_EQ(nlohmann::json::parse(ReadOr(box_->Path(kRecord)))["installed"][0]["signed_by"], fp);

  ProcessResult verify = box_->Run({"verify", "--format", "json"});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(nlohmann::json::parse(verify.out)[0]["signed_by"], fp);
  fs::remove_all(box_->Path("skills"));
  ProcessResult restore = box_->Run({"restore"});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_TRUE(fs::exists(box_->Path("skills/signed-ok/SKILL.md")));
}

TEST_F(SignedInstallTest, EachReasonToRefuseHasItsMessageAndNothingIsWritten) {
  TrustKeys(*box_, h_, {Pub("trusted")});
  const std::vector<std::string> before = TreeOf(box_->cwd());
  const std::string host = h_.host();

  // No signature at all.
  const std::string bare = Publish("refused-bare", "1.0.0", "");
  ExpectRefused(box_->Run({"install", "refused-bare"}), Unsigned("refused-bare", bare), before);

  // A signature by a key the project does not trust.
  const std::string other = Publish("refused-other", "1.0.0", "other");
  ExpectRefused(box_->Run({"install", "refused-other"}), Untrusted(1, other), before);

  // A flipped bit in a trusted key's payload (the layer names the new bytes).
  const std::string flipped = Publish("refused-flipped", "1.0.0", "");
  Sig s = PythonSign(Key("trusted"), host + "/skills/refused-flipped", flipped, box_->root());
  s.payload[s.payload.find("refused")] ^= 0x01;
  PushSigManifest(h_, "skills/refused-flipped", flipped, {s}, box_->root());
  ExpectRefused(box_->Run({"install", "refused-flipped"}), Untrusted(1, flipped), before);

  // A real signature of 1.0.0 moved to 2.0.0's signature tag.
  const std::string first = Publish("refused-moved", "1.0.0", "trusted");
  const std::string second = Publish("refused-moved", "2.0.0", "");
  PushSigManifest(h_, "skills/refused-moved", second, SignaturesOf(h_, "skills/refused-moved", first),
                  box_->root());
  ExpectRefused(box_->Run({"install", "refused-moved"}),
                "signed for another artifact: trusted key key0 signed \"" + host + "/skills/refused-moved@" +
                    first + "\", not " + host + "/skills/refused-moved@" + second,
                before);

  // A trusted key's payload that names another digest, and one that names
  // another repository.
  const std::string named = Publish("refused-named", "1.0.0", "");
  const std::string elsewhere = "sha256:" + std::string(64, 'e');
  PushSigManifest(h_, "skills/refused-named", named,
                  {PythonSign(Key("trusted"), host + "/skills/refused-named", elsewhere, box_->root())},
                  box_->root());
  ExpectRefused(box_->Run({"install", "refused-named"}),
                "signed for another artifact: trusted key key0 signed \"" + host + "/skills/refused-named@" +
                    elsewhere + "\", not " + host + "/skills/refused-named@" + named,
                before);
  const std::string repo = Publish("refused-repo", "1.0.0", "");
  PushSigManifest(h_, "skills/refused-repo", repo,
                  {PythonSign(Key("trusted"), host + "/skills/another-skill", repo, box_->root())},
                  box_->root());
  ExpectRefused(box_->Run({"install", "refused-repo"}),
                "signed for another artifact: trusted key key0 signed \"" + host + "/skills/another-skill@" +
                    repo + "\", not " + host + "/skills/refused-repo@" + repo,
                before);
}

TEST_F(SignedInstallTest, AnIndependentSignersSignatureAndACopyOnAnotherRegistryPass) {
  const std::string digest = Publish("independent", "1.0.0", "");
  PushSigManifest(h_, "skills/independent", digest,
                  {PythonSign(Key("other"), h_.host() + "/skills/independent", digest, box_->root()),
                   PythonSign(Key("trusted"), h_.host() + "/skills/independent", digest, box_->root())},
                  box_->root());
  TrustKeys(*box_, h_, {Pub("trusted")});
  ProcessResult r = box_->Run({"install", "independent", "-q"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(box_->Lock())["skills"][0]["signed_by"],
            OpensslFingerprint(Pub("trusted")));

  // skopeo with sigstore attachments copies the artifact and its signatures
  // to a second registry; the copy verifies there, its payloads naming the
  // first registry's host.
  std::unique_ptr<RegistryHarness> mirror = RegistryHarness::Start();
  const std::string regd = box_->root() + "/registries.d";
  WriteTestFile(regd + "/sigstore.yaml", "docker:\n  " + h_.host() +
                                             ":\n    use-sigstore-attachments: true\n  " + mirror->host() +
                                             ":\n    use-sigstore-attachments: true\n");
  ProcessOptions o;
  o.env = h_.ClientEnv();
  o.env["HOME"] = box_->root() + "/skopeo-home";
  ProcessResult copy = RunProcess(
      {"skopeo", "--policy", h_.work_dir() + "/policy.json", "--registries.d", regd, "copy", "--quiet",
       "--src-cert-dir", h_.cert_dir(), "--src-creds", h_.username() + ":" + h_.password(), "--dest-cert-dir",
       mirror->cert_dir(), "--dest-creds", mirror->username() + ":" + mirror->password(),
       h_.DockerRef("skills/independent:1.0.0"), mirror->DockerRef("skills/independent:1.0.0")},
      o);
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(SignaturesOf(*mirror, "skills/independent", digest).size(), 2u);

  VexSandbox there(*mirror);
  TrustKeys(there, *mirror, {Pub("trusted")});
  ProcessResult installed = there.Run({"install", "independent"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_NE(installed.out.find("Signed by trusted key key0"), std::string::npos) << installed.out;
  // A project on the mirror that trusts neither key refuses the copy.
  VexSandbox stranger(*mirror);
  OpensslKey(stranger.Path("mine.pem"));
  TrustKeys(stranger, *mirror, {stranger.Path("mine.pem.pub")});
  ProcessResult refused = stranger.Run({"install", "independent"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(LastLine(refused.err), Untrusted(2, digest));
}

TEST_F(SignedInstallTest, UpdateRestoreAndVerifyRefuseWhatIsNotSigned) {
  Publish("team-skill", "1.0.0", "trusted");
  ASSERT_EQ(box_->Run({"install", "team-skill", "-q"}).exit_code, 0);
  TrustKeys(*box_, h_, {Pub("trusted")});
  const std::string unsigned_digest = Publish("team-skill", "1.1.0", "");
  const std::string lock = box_->Lock();
  const std::vector<std::string> tree = TreeOf(box_->Path("skills"));

  ProcessResult update = box_->Run({"update", "team-skill"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_NE(update.out.find("team-skill: 1.0.0 → 1.1.0 (available)"), std::string::npos) << update.out;
  EXPECT_NE(update.err.find("✗ Failed to update team-skill: " + Unsigned("team-skill", unsigned_digest)),
            std::string::npos)
      << update.err;
  EXPECT_EQ(box_->Lock(), lock);
  EXPECT_EQ(TreeOf(box_->Path("skills")), tree);

  // Signed now by the trusted key: the update goes through and records it.
  ASSERT_EQ(box_->Run({"sign", Ref("team-skill", "1.1.0"), "--key", Key("trusted"), "-q"}).exit_code, 0);
  ProcessResult updated = box_->Run({"update", "team-skill"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  auto entry = nlohmann::json::parse(box_->Lock())["skills"][0];
  EXPECT_EQ(entry["digest"], unsigned_digest);
  EXPECT_EQ(entry["signed_by"], OpensslFingerprint(Pub("trusted")));

  // A teammate whose project trusts another key only.
  VexSandbox mate(h_);
  WriteTestFile(mate.Path("skill-lock.json"), box_->Lock());
  TrustKeys(mate, h_, {Pub("other")});
  ProcessResult restore = mate.Run({"restore"});
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_NE(restore.err.find("✗ team-skill: " + Untrusted(1, unsigned_digest)), std::string::npos)
      << restore.err;
  EXPECT_FALSE(fs::exists(mate.Path("skills/team-skill")));
  ProcessResult verify = box_->Run({"verify"});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  TrustKeys(*box_, h_, {Pub("other")});
  ProcessResult verify_other = box_->Run({"verify", "--format", "json"});
  EXPECT_EQ(verify_other.exit_code, 1);
  auto report = nlohmann::json::parse(verify_other.out);
  EXPECT_EQ(report[0]["status"], "failed");
  EXPECT_EQ(report[0]["error"], Untrusted(1, unsigned_digest));
}

// After a pull that moved one skill and dropped another: the tree restore
// would replace is checked first, and nothing is written when the new
// version is refused; taking away the dropped one needs no signature.
TEST_F(SignedInstallTest, RestoreAfterAPullChecksWhatReplacesATree) {
  Publish("pulled-moved", "1.0.0", "trusted");
  Publish("pulled-gone", "1.0.0", "");
  VexSandbox mate(h_);
  for (const char* name : {"pulled-moved", "pulled-gone"}) {
    ASSERT_EQ(box_->Run({"install", name, "-q"}).exit_code, 0);
  }
  WriteTestFile(mate.Path("skill-lock.json"), box_->Lock());
  ASSERT_EQ(mate.Run({"restore", "-q"}).exit_code, 0);
  TrustKeys(*box_, h_, {Pub("trusted")});
  const std::string moved = Publish("pulled-moved", "1.1.0", "trusted");
  ASSERT_EQ(box_->Run({"update", "pulled-moved", "-q"}).exit_code, 0);
  ASSERT_EQ(box_->Run({"remove", "pulled-gone", "-q"}).exit_code, 0);
  WriteTestFile(mate.Path("skill-lock.json"), box_->Lock());

  TrustKeys(mate, h_, {Pub("other")});
  // The record's entry for a directory (null when it has none).
  auto recorded = [&](const std::string& dir) {
    const nlohmann::json record = nlohmann::json::parse(ReadOr(mate.Path(kRecord)));
    for (const auto& e : record["installed"]) {
      if (e["install_dir"] == dir) return e;
    }
    return nlohmann::json();
  };
  const std::vector<std::string> tree = TreeOf(mate.Path("skills/pulled-moved"));
  const std::string skill_md = ReadOr(mate.Path("skills/pulled-moved/SKILL.md"));
  const nlohmann::json was = recorded("skills/pulled-moved");
  ASSERT_FALSE(was.is_null());
  ProcessResult refused = mate.Run({"restore"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Contains(refused.err, "✗ pulled-moved: " + Untrusted(1, moved))) << refused.err;
  EXPECT_TRUE(Contains(refused.out,
                       "✓ pulled-gone@1.0.0 removed from skills/pulled-gone: no longer in skill-lock.json"))
      << refused.out;
  EXPECT_FALSE(fs::exists(mate.Path("skills/pulled-gone")));
  EXPECT_EQ(TreeOf(mate.Path("skills/pulled-moved")), tree);
  EXPECT_EQ(ReadOr(mate.Path("skills/pulled-moved/SKILL.md")), skill_md);
  EXPECT_EQ(recorded("skills/pulled-moved"), was);
  EXPECT_TRUE(recorded("skills/pulled-gone").is_null());
  EXPECT_EQ(Leftovers(mate.cwd()), std::vector<std::string>{});

  // Trusting the key that signed it, the tree is replaced and the record
  // names the signer as the lock does.
  TrustKeys(mate, h_, {Pub("trusted")});
  ProcessResult replaced = mate.Run({"restore"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(Contains(
      replaced.out, "✓ pulled-moved@1.1.0 restored into skills/pulled-moved, replacing pulled-moved@1.0.0"))
      << replaced.out;
  const nlohmann::json now = recorded("skills/pulled-moved");
  EXPECT_EQ(now["digest"], moved);
  EXPECT_EQ(now["signed_by"], OpensslFingerprint(Pub("trusted")));
}

TEST_F(SignedInstallTest, APolicyPerNamespaceAndOneThatCannotBeRead) {
  Publish("open-skill", "1.0.0", "", "open-ns");
  const std::string closed = Publish("closed-skill", "1.0.0", "", "closed-ns");
  TrustKeys(*box_, h_, {Pub("trusted")}, "closed-ns");
  EXPECT_EQ(box_->Run({"install", "open-skill", "-n", "open-ns", "-q"}).exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(box_->Lock())["skills"][0].count("signed_by"), 0u);
  ProcessResult closed_run = box_->Run({"install", "closed-skill", "-n", "closed-ns"});
  EXPECT_EQ(closed_run.exit_code, 1);
  EXPECT_EQ(LastLine(closed_run.err),
            "not signed: no signature of " + closed + " in " + h_.host() + "/closed-ns/closed-skill");

  // A project file that cannot be read is an error, whatever the namespace.
  const std::string lock = box_->Lock();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"malformed", [&] { WriteTestFile(box_->Path("vex-skill.json"), "{\"trust\": "); },
            "invalid project file vex-skill.json: parse error"},
           {"a key file gone",
            [&] {
              TrustKeys(*box_, h_, {Pub("trusted")}, "closed-ns");
              fs::remove(box_->Path("keys/key0.pub"));
            },
            "invalid project file vex-skill.json: trust.keys[0]: open keys/key0.pub: no such file or "
            "directory"},
           {"a link",
            [&] {
              WriteTestFile(box_->root() + "/elsewhere.json", "{}");
              fs::remove(box_->Path("vex-skill.json"));
              fs::create_symlink(box_->root() + "/elsewhere.json", box_->Path("vex-skill.json"));
            },
            "failed to read project file vex-skill.json: open vex-skill.json: a symbolic link, not followed"},
       }) {
    c.make();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"install", "open-skill", "-n", "open-ns", "--force"}, {"restore"}, {"verify"}}) {
      ProcessResult r = box_->Run(args);
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << args[0];
      EXPECT_TRUE(LastLine(r.err).starts_with(c.message)) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(box_->Lock(), lock);
    }
  }
}

TEST_F(SignedInstallTest, HostileSignatureTagsAreRefused) {
  TrustKeys(*box_, h_, {Pub("trusted")});
  const std::string host = h_.host();
  const std::vector<std::string> before = TreeOf(box_->cwd());

  // Thousands of layers, each a real signature by the trusted key.
  const std::string many = Publish("hostile-many", "1.0.0", "trusted");
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(RawManifest(h_, "skills/hostile-many", SigTag(many)));
  const auto layer = doc["layers"][0];
  for (int i = 0; i < 3000; ++i) doc["layers"].push_back(layer);
  PutManifestBytes(h_, "skills/hostile-many", SigTag(many), doc.dump(), box_->root());
  ExpectRefused(box_->Run({"install", "hostile-many"}),
                "no trusted signature: invalid signature manifest: 3001 layers, more than the 256 read",
                before);

  // A key-shaped annotation that is no signature: the trusted public key itself.
  const std::string shaped = Publish("hostile-shaped", "1.0.0", "");
  ProcessResult der = MustRun({"openssl", "pkey", "-pubin", "-in", Pub("trusted"), "-outform", "DER"});
  Sig fake = PythonSign(Key("other"), host + "/skills/hostile-shaped", shaped, box_->root());
  fake.signature = base::Base64Encode(der.out);
  PushSigManifest(h_, "skills/hostile-shaped", shaped, {fake}, box_->root());
  ExpectRefused(box_->Run({"install", "hostile-shaped"}), Untrusted(1, shaped), before);

  // A signature manifest of about 3 MiB (a registry takes up to 4 MiB).
  const std::string huge = Publish("hostile-huge", "1.0.0", "trusted");
  nlohmann::ordered_json big =
      nlohmann::ordered_json::parse(RawManifest(h_, "skills/hostile-huge", SigTag(huge)));
  big["annotations"]["padding"] = std::string(3 << 20, 'x');
  PutManifestBytes(h_, "skills/hostile-huge", SigTag(huge), big.dump(), box_->root());
  ExpectRefused(box_->Run({"install", "hostile-huge"}),
                "no trusted signature: invalid signature manifest: larger than 1 MiB", before);
}

}  // namespace
}  // namespace vex::testing
