// Whole-program tests of shipping the layer with morvelle-publish: builds
// published into a signed archive repository, and a client machine's
// repository that pulls them over HTTP from a loopback server in the test's
// own network namespace, checks their signatures and gets the build host's
// tree, the second time through a static delta. The transfers are counted
// from the server's log and printed. A tampered commit or summary is
// refused; a publish that fails leaves the published repository as it was.
//
// GnuPG home directories and keys are the test's own, in temporary
// directories; the agents gpg starts for them end with them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/stand_in.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kOstree[] = "/usr/bin/ostree";
// Every build of these tests gives the same tree from the same packages.
constexpr char kSourceDateEpoch[] = "1700000000";
constexpr int kPort = 8765;
const std::vector<std::string> kFirstLayer = {"morvelle-test-files"};
const std::vector<std::string> kSecondLayer = {"morvelle-test-files", "morvelle-test-delete"};

std::string firstWord(const std::string& text) { return text.substr(0, text.find_first_of(" \n")); }

tu::ProgramResult ostreeIn(const std::string& repo, const std::string& subcommand,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kOstree, subcommand, "--repo=" + repo};
  argv.insert(argv.end(), args.begin(), args.end());
  return tu::runProgram(argv);
}

// The commit a ref or revision names in `repo`; empty when none.
std::string revision(const std::string& repo, const std::string& rev) {
  auto r = ostreeIn(repo, "rev-parse", {rev});
  return r.exitCode == 0 ? firstWord(r.out) : std::string();
}

// What `ostree ls -R` shows of a commit: every path with its mode, owner and
// size, a link with its target.
std::string listing(const std::string& repo, const std::string& commit) {
  auto r = ostreeIn(repo, "ls", {"-R", commit});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The paths whose entries differ between two snapshots, with what each
// holds before and after ("-" for none); binary content is not shown.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  auto kind = [](const std::map<std::string, std::string>& m, const std::string& path) {
    auto it = m.find(path);
    return it == m.end() ? std::string("-") : it->second.substr(0, it->second.find(' '));
  };
  std::set<std::string> paths;
  for (const auto& [path, _] : before) paths.insert(path);
  for (const auto& [path, _] : after) paths.insert(path);
  std::vector<std::string> found;
  for (const std::string& path : paths) {
    auto b = before.find(path);
    auto a = after.find(path);
    if (b != before.end() && a != after.end() && b->second == a->second) continue;
    found.push_back(path + ": " + kind(before, path) + " -> " + kind(after, path));
  }
  return found;
}

void expectSound(const std::string& repo) {
  auto r = ostreeIn(repo, "fsck", {});
  EXPECT_EQ(r.exitCode, 0) << "ostree fsck " << repo << ":\n" << r.out << r.err;
}

// Every entry below `dir`: a directory, a link with its target, a file with
// its content. Two snapshots compare equal when nothing was added, removed
// or changed.
std::map<std::string, std::string> snapshotOf(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = entry.path().string().substr(dir.size());
    if (entry.is_symlink())
      entries[rel] = "link " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[rel] = "dir";
    else
      entries[rel] = "file " + tu::readFile(entry.path());
  }
  return entries;
}

// A GnuPG home directory of the test's own holding one signing key, made
// without a passphrase or with the one given.
class GpgHome {
 public:
  explicit GpgHome(const std::string& passphrase = "") : home_(dir_ / "gnupg") {
    fs::create_directory(home_);
    fs::permissions(home_, fs::perms::owner_all);
    tu::writeFile(passphraseFile(), passphrase + "\n", 0600);
    auto made =
        gpg({"--pinentry-mode", "loopback", "--passphrase-file", passphraseFile(),
             "--quick-gen-key", "morvelle test <test@localhost>", "ed25519", "sign", "never"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    for (const std::string& line :
         tu::splitLines(gpg({"--with-colons", "--list-secret-keys"}).out)) {
      if (line.starts_with("fpr:") && fingerprint_.empty()) {
        fingerprint_ = line.substr(std::string("fpr:::::::::").size());
        fingerprint_ = fingerprint_.substr(0, fingerprint_.find(':'));
      }
    }
    EXPECT_EQ(fingerprint_.size(), 40u);
    auto exported = gpg({"--armor", "--export", fingerprint_});
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    tu::writeFile(publicKey(), exported.out);
  }
  ~GpgHome() { tu::runProgram({"/usr/bin/gpgconf", "--homedir", home_, "--kill", "gpg-agent"}); }
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& home() const { return home_; }
  const std::string& fingerprint() const { return fingerprint_; }
  std::string publicKey() const { return dir_ / "public.asc"; }
  std::string passphraseFile() const { return dir_ / "passphrase"; }

 private:
  tu::ProgramResult gpg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/gpg", "--homedir", home_, "--batch"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tu::runProgram(argv);
  }

  tu::TempDir dir_;
  std::string home_;
  std::string fingerprint_;
};

// A network namespace of the test thread's own with loopback up, for the
// time this lives: the server and the clients reach each other, nothing
// else. The programs the thread starts meanwhile are in it too.
class OwnNetwork {
 public:
  OwnNetwork() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter a network namespace: " << std::strerror(errno);
      return;
    }
    entered_ = true;
    auto up = tu::runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"});
    EXPECT_EQ(up.exitCode, 0) << up.err;
  }
  ~OwnNetwork() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot go back to the machine's network namespace";
    }
    if (original_ >= 0) ::close(original_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

 private:
  int original_ = -1;
  bool entered_ = false;
};

struct Request {
  std::string path;
  int status;
};

// What a client fetched: the requests and the bytes of the files served.
struct Transfer {
  std::vector<Request> requests;
  uintmax_t bytes = 0;
  bool fetched(const std::string& prefix) const {
    for (const Request& r : requests) {
      if (r.path.starts_with(prefix)) return true;
    }
    return false;
  }
  // The objects fetched from `repo`. A commit's detached metadata (its
  // signatures) lies beside the objects but is none: a client fetches it
  // again on every pull to check the commit it holds.
  std::vector<std::string> objects(const std::string& repo) const {
    std::vector<std::string> found;
    for (const Request& r : requests) {
      if (r.path.starts_with(repo + "/objects/") && !r.path.ends_with(".commitmeta")) {
        found.push_back(r.path);
      }
    }
    return found;
  }
};

// Debian's python3 serving `root` on the loopback address; it logs one
// line per request.
class HttpServer {
 public:
  explicit HttpServer(const std::string& root)
      : root_(root),
        server_({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                 root, std::to_string(kPort)},
                {"PYTHONUNBUFFERED=1"}) {}

  // True once the server accepts connections.
  bool ready() {
    for (int i = 0; i < 200 && server_.running(); ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string url(const std::string& dir) const {
    return "http://127.0.0.1:" + std::to_string(kPort) + "/" + dir;
  }

  // What `pull` fetched from the server.
  Transfer during(const std::function<void()>& pull) {
    const size_t before = requests().size();
    pull();
    Transfer transfer;
    auto all = requests();
    transfer.requests.assign(all.begin() + static_cast<long>(before), all.end());
    for (const Request& r : transfer.requests) {
      std::error_code ec;
      if (r.status == 200) transfer.bytes += fs::file_size(root_ + r.path, ec);
    }
    return transfer;
  }

  std::string log() const { return server_.output(); }

 private:
  std::vector<Request> requests() const {
    static const std::regex line("\"GET (\\S+) HTTP/[0-9.]+\" ([0-9]{3}) ");
    std::vector<Request> found;
    std::smatch m;
    for (const std::string& text : tu::splitLines(server_.output())) {
      if (std::regex_search(text, m, line)) found.push_back({m[1].str(), std::stoi(m[2].str())});
    }
    return found;
  }

  std::string root_;
  Background server_;
};

// A machine's repository (mode bare, as a machine has it).
class Client {
 public:
  Client() : repo_(dir_ / "repo") {
    fs::create_directory(repo_);
    auto r = ostree("init", {"--mode=bare"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // A remote as doc/shipping.md configures it: both signatures checked against
  // the exported public key.
  void addRemote(const std::string& name, const std::string& url, const std::string& key) {
    auto r = ostree("remote", {"add", "--set=gpg-verify=true", "--set=gpg-verify-summary=true",
                               "--gpg-import=" + key, name, url});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  tu::ProgramResult pull(const std::string& remote, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {remote, "deb-ostree/main"});
    return ostree("pull", args);
  }
  std::string commitOf(const std::string& remote) const {
    return revision(repo_, remote + ":deb-ostree/main");
  }
  tu::ProgramResult ostree(const std::string& subcommand,
                           const std::vector<std::string>& args) const {
    return ostreeIn(repo_, subcommand, args);
  }
  const std::string& repo() const { return repo_; }
  std::string checkoutDir() const { return dir_ / "checkout"; }

 private:
  tu::TempDir dir_;
  std::string repo_;
};

class PublishTest : public E2eTest {
 protected:
  // A build in a UTS namespace of its own, with the same date for all.
  static std::string build(const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
    for (const std::string& word : args(packages)) argv.push_back(word);
    auto r = tu::runProgram(argv, {std::string("SOURCE_DATE_EPOCH=") + kSourceDateEpoch});
    EXPECT_EQ(r.exitCode, 0) << show(r);
    return commitIdOf(r.out);
  }

  static tu::ProgramResult publish(const std::string& repo, const GpgHome& key,
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {tu::publishProgram(), "--repo",        repo,      "--gpg-key",
                                     key.fingerprint(),    "--gpg-homedir", key.home()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tu::runProgram(argv);
  }

  // The client holds `published`, whose tree is the build host's commit
  // `built`, and checks it out.
  static void expectBuildHostTree(Client& client, const std::string& remote,
                                  const std::string& published, const std::string& built) {
    EXPECT_EQ(client.commitOf(remote), published);
    EXPECT_EQ(listing(client.repo(), published), listing(kRepo, built));
    fs::remove_all(client.checkoutDir());
    auto r = client.ostree("checkout", {published, client.checkoutDir()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(tu::readFile(client.checkoutDir() + "/usr/share/morvelle-test-files/greeting.txt"),
              "hello from morvelle-test-files\n");
  }

  static void print(const std::string& what, const Transfer& t) {
    std::cout << "transfer: " << what << ": " << t.requests.size() << " requests, " << t.bytes
              << " bytes\n";
  }
};

// A copy of the published repository served beside it, changed the way an
// attacker who holds the server but not the key would change it; the
// client must refuse it with `refusal` and keep nothing of it.
struct Tamper {
  std::string name;
  // Changes the copy; returns the commit it put up, if any.
  std::function<std::string(const std::string& repo)> apply;
  std::string refusal;
};

TEST_F(PublishTest, ClientPullsSignedLayersThroughDeltasAndRefusesTamperedOnes) {
  OwnNetwork network;
  ASSERT_FALSE(HasFailure());
  GpgHome key;
  GpgHome otherKey;
  ASSERT_FALSE(HasFailure());
  tu::TempDir served;
  const std::string repo = served / "repo";
  HttpServer server(served.path());
  ASSERT_TRUE(server.ready()) << server.log();
  Client client;
  client.addRemote("layers", server.url("repo"), key.publicKey());
  Client lagging;  // stays on the first layer, then takes the second without deltas
  lagging.addRemote("layers", server.url("repo"), key.publicKey());

  // The first layer, into a repository made on first use.
  const std::string first = build(kFirstLayer);
  auto r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string published1 = revision(repo, "deb-ostree/main");
  ASSERT_EQ(published1.size(), 64u);
  EXPECT_EQ(tu::readFile(repo + "/config").find("mode=archive") != std::string::npos, true);
  const Transfer full = server.during([&] {
    auto pulled = client.pull("layers");
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  expectBuildHostTree(client, "layers", published1, first);
  auto laggingPull = lagging.pull("layers");
  ASSERT_EQ(laggingPull.exitCode, 0) << show(laggingPull);

  // One package more: the next commit of the branch, and a delta to it.
  const std::string second = build(kSecondLayer);
  ASSERT_NE(second, first);
  r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(r.out, HasSubstr("Static delta from " + published1)) << show(r);
  const std::string published2 = revision(repo, "deb-ostree/main");
  EXPECT_EQ(revision(repo, published2 + "^"), published1);
  const Transfer delta = server.during([&] {
    auto pulled = client.pull("layers");
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  expectBuildHostTree(client, "layers", published2, second);
  EXPECT_LT(delta.requests.size(), 20u);
  EXPECT_TRUE(delta.fetched("/repo/deltas/")) << server.log();
  const Transfer noDelta = server.during([&] {
    auto pulled = lagging.pull("layers", {"--disable-static-deltas"});
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  EXPECT_EQ(lagging.commitOf("layers"), published2);
  EXPECT_FALSE(noDelta.fetched("/repo/deltas/"));

  // The same layer built again is the same commit; publishing it changes
  // nothing, and the client fetches no object.
  ASSERT_EQ(build(kSecondLayer), second);
  const auto before = snapshotOf(repo);
  r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(r.out, HasSubstr("nothing to publish")) << show(r);
  EXPECT_THAT(differences(before, snapshotOf(repo)), IsEmpty());
  const Transfer unchanged = server.during([&] {
    auto pulled = client.pull("layers");
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  EXPECT_EQ(client.commitOf("layers"), published2);
  EXPECT_THAT(unchanged.objects("/repo"), IsEmpty()) << server.log();
  EXPECT_FALSE(unchanged.fetched("/repo/deltas/")) << server.log();

  // A third commit (the first layer again), and a fourth (the second again)
  // with --keep 2: the first two commits go, and the deltas from or to them.
  const std::string third = build(kFirstLayer);
  r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string published3 = revision(repo, "deb-ostree/main");
  EXPECT_EQ(revision(repo, published3 + "^"), published2);
  auto deltas = ostreeIn(repo, "static-delta", {"list"});
  EXPECT_THAT(tu::splitLines(deltas.out),
              ::testing::UnorderedElementsAre(published1 + "-" + published2,
                                              published2 + "-" + published3));
  const Transfer toThird = server.during([&] {
    auto pulled = client.pull("layers");
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  expectBuildHostTree(client, "layers", published3, third);
  EXPECT_TRUE(toThird.fetched("/repo/deltas/")) << server.log();

  const std::string fourth = build(kSecondLayer);
  r = publish(repo, key, {"--keep", "2"});
  ASSERT_EQ(r.exitCode, 0) << show(r);
  const std::string published4 = revision(repo, "deb-ostree/main");
  EXPECT_EQ(revision(repo, published4 + "^"), published3);
  for (const std::string& pruned : {published1, published2}) {
    EXPECT_EQ(ostreeIn(repo, "show", {pruned}).exitCode, 1) << pruned << " is not pruned";
  }
  deltas = ostreeIn(repo, "static-delta", {"list"});
  EXPECT_THAT(tu::splitLines(deltas.out), ElementsAre(published3 + "-" + published4));
  expectSound(repo);
  const Transfer kept = server.during([&] {
    auto pulled = client.pull("layers");
    EXPECT_EQ(pulled.exitCode, 0) << show(pulled);
  });
  expectBuildHostTree(client, "layers", published4, fourth);
  EXPECT_TRUE(kept.fetched("/repo/deltas/")) << server.log();

  print("full pull of the first layer", full);
  print("first layer -> first + morvelle-test-delete, static delta", delta);
  print("the same without deltas", noDelta);
  print("unchanged rebuild published again", unchanged);

  // Tampered copies of the published repository.
  tu::TempDir injectedTree;
  tu::putFile(injectedTree / "usr/bin/morvelle-injected", "#!/bin/sh\n", 0755);
  auto commitOver = [&](const std::string& copy, const std::vector<std::string>& signing) {
    std::vector<std::string> args = {"--branch=deb-ostree/main", "--tree=ref=deb-ostree/main",
                                     "--tree=dir=" + injectedTree.path(), "--subject=injected"};
    args.insert(args.end(), signing.begin(), signing.end());
    auto made = ostreeIn(copy, "commit", args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return firstWord(made.out);
  };
  auto signSummary = [](const std::string& copy, const GpgHome& with) {
    auto signed_ =
        ostreeIn(copy, "summary",
                 {"--update", "--gpg-sign=" + with.fingerprint(), "--gpg-homedir=" + with.home()});
    EXPECT_EQ(signed_.exitCode, 0) << signed_.err;
  };
  const std::vector<Tamper> tampers = {
      {"an unsigned commit with an injected file, under a good summary",
       [&](const std::string& copy) {
         const std::string id = commitOver(copy, {});
         signSummary(copy, key);
         return id;
       },
       "GPG verification enabled, but no signatures found"},
      {"a commit signed by a key the client does not trust",
       [&](const std::string& copy) {
         const std::string id = commitOver(
             copy, {"--gpg-sign=" + otherKey.fingerprint(), "--gpg-homedir=" + otherKey.home()});
         signSummary(copy, key);
         return id;
       },
       "Can't check signature: public key not found"},
      {"a summary changed under its old signature",
       [&](const std::string& copy) {
         const std::string signature = tu::readFile(copy + "/summary.sig");
         const std::string id = commitOver(copy, {});
         auto updated = ostreeIn(copy, "summary", {"--update"});
         EXPECT_EQ(updated.exitCode, 0) << updated.err;
         tu::writeFile(copy + "/summary.sig", signature);
         return id;
       },
       "BAD signature"},
      {"a summary without its signature",
       [&](const std::string& copy) {
         const std::string id = commitOver(copy, {});
         auto updated = ostreeIn(copy, "summary", {"--update"});
         EXPECT_EQ(updated.exitCode, 0) << updated.err;
         fs::remove(copy + "/summary.sig");
         return id;
       },
       "no summary.sig found"},
  };
  int n = 0;
  for (const Tamper& tamper : tampers) {
    SCOPED_TRACE(tamper.name);
    const std::string name = "tampered" + std::to_string(++n);
    const std::string copy = served / name;
    auto copied = tu::runProgram({"/bin/cp", "-a", repo, copy});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    const std::string injected = tamper.apply(copy);
    ASSERT_EQ(injected.size(), 64u);
    ASSERT_EQ(revision(copy, "deb-ostree/main"), injected);
    client.addRemote(name, server.url(name), key.publicKey());
    auto pulled = client.pull(name);
    EXPECT_NE(pulled.exitCode, 0) << show(pulled);
    EXPECT_THAT(pulled.err, HasSubstr(tamper.refusal)) << show(pulled);
    EXPECT_EQ(client.commitOf(name), "");
    EXPECT_NE(client.ostree("show", {injected}).exitCode, 0) << "the injected commit is kept";
    EXPECT_EQ(client.commitOf("layers"), published4);
  }
}

// A publish that fails leaves the published repository as it was: the same
// files, sound; one line says why.
struct PublishFailure {
  std::string name;
  // Prepares what the publish meets; returns the repository to publish into
  // and the publish's own arguments after --repo.
  std::function<std::vector<std::string>(const std::string& published, const GpgHome& key,
                                         const GpgHome& lockedKey, tu::TempDir& scratch)>
      prepare;
  std::string message;  // a part of the one line
};

std::vector<std::string> keyArgs(const GpgHome& key) {
  return {"--gpg-key", key.fingerprint(), "--gpg-homedir", key.home()};
}

// A tmpfs of the test's own at `dir`, unmounted when this goes.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0;
    EXPECT_TRUE(mounted_) << std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Writes a file until the disk is full.
  void fill() {
    auto r = tu::runProgram({"/bin/dd", "if=/dev/zero", "of=" + dir_ + "/filler", "bs=64k"});
    EXPECT_THAT(r.err, HasSubstr("No space left on device")) << r.err;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(PublishTest, FailedPublishLeavesThePublishedRepositoryAsItWas) {
  GpgHome key;
  GpgHome lockedKey("the right passphrase");
  ASSERT_FALSE(HasFailure());
  tu::TempDir published;
  const std::string repo = published / "repo";
  build(kFirstLayer);
  auto r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  // The layer the failing publishes try to add.
  build(kSecondLayer);

  // Each row's scratch directory outlives the disks mounted in it.
  std::vector<std::unique_ptr<tu::TempDir>> scratches;
  std::vector<std::unique_ptr<SmallDisk>> disks;
  const std::vector<PublishFailure> failures = {
      {"a key the home directory lacks",
       [](const std::string& pub, const GpgHome& good, const GpgHome& locked, tu::TempDir&) {
         return std::vector<std::string>{pub, "--gpg-key", locked.fingerprint(), "--gpg-homedir",
                                         good.home()};
       },
       "failed to make the signed commit with key "},
      {"a wrong passphrase",
       [](const std::string& pub, const GpgHome&, const GpgHome& locked, tu::TempDir& scratch) {
         tu::writeFile(scratch / "wrong", "not the passphrase\n", 0600);
         std::vector<std::string> args = {pub};
         for (const std::string& a : keyArgs(locked)) args.push_back(a);
         args.insert(args.end(), {"--passphrase-file", scratch / "wrong"});
         return args;
       },
       "Bad passphrase"},
      {"a full disk",
       [&disks](const std::string& pub, const GpgHome& good, const GpgHome&, tu::TempDir& scratch) {
         const std::string mountPoint = scratch / "disk";
         fs::create_directory(mountPoint);
         disks.push_back(std::make_unique<SmallDisk>(mountPoint));
         auto copied = tu::runProgram({"/bin/cp", "-a", pub, mountPoint + "/repo"});
         EXPECT_EQ(copied.exitCode, 0) << copied.err;
         disks.back()->fill();
         std::vector<std::string> args = {mountPoint + "/repo"};
         for (const std::string& a : keyArgs(good)) args.push_back(a);
         return args;
       },
       "No space left on device"},
      {"a repository in mode bare",
       [](const std::string&, const GpgHome& good, const GpgHome&, tu::TempDir& scratch) {
         const std::string bare = scratch / "bare";
         fs::create_directory(bare);
         EXPECT_EQ(ostreeIn(bare, "init", {"--mode=bare"}).exitCode, 0);
         std::vector<std::string> args = {bare};
         for (const std::string& a : keyArgs(good)) args.push_back(a);
         return args;
       },
       "is a repository in mode bare; publishing needs mode archive"},
  };
  for (const PublishFailure& failure : failures) {
    SCOPED_TRACE(failure.name);
    tu::TempDir& scratch = *scratches.emplace_back(std::make_unique<tu::TempDir>());
    std::vector<std::string> args = failure.prepare(repo, key, lockedKey, scratch);
    const std::string target = args.front();
    const auto before = snapshotOf(target);
    std::vector<std::string> argv = {tu::publishProgram(), "--repo"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto failed = tu::runProgram(argv);
    EXPECT_EQ(failed.exitCode, 1) << show(failed);
    EXPECT_THAT(tu::splitLines(failed.err),
                ElementsAre(AllOf(StartsWith("morvelle-publish: "), HasSubstr(failure.message))))
        << show(failed);
    EXPECT_THAT(differences(before, snapshotOf(target)), IsEmpty());
    expectSound(target);
  }

  // The key that refused a wrong passphrase signs with the right one.
  r = publish(repo, lockedKey, {"--passphrase-file", lockedKey.passphraseFile()});
  EXPECT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(r.out, HasSubstr("Published commit ")) << show(r);
  expectSound(repo);
}

// An ostree whose static-delta generation stalls: it writes its pid to
// $DIR/delta.pid and waits to be killed.
constexpr char kStallingDeltaOstree[] =
    "if [ \"$1\" = static-delta ] && [ \"$2\" = generate ]; then\n"
    "  echo $$ >\"$DIR/delta.pid\"\n"
    "  exec sleep 600\n"
    "fi\n"
    "exec \"$REAL\" \"$@\"\n";

// A publish killed while the new commit and its delta exist only in its
// scratch copy: the published repository is as it was and sound, and the
// next publish takes the killed run's scratch copy away and succeeds.
TEST_F(PublishTest, KillDuringThePublishLeavesThePublishedRepositoryAsItWas) {
  GpgHome key;
  ASSERT_FALSE(HasFailure());
  tu::TempDir published;
  tu::TempDir scratch;  // the runs' TMPDIR: what a killed run leaves there goes with it
  const std::string repo = published / "repo";
  build(kFirstLayer);
  auto r = publish(repo, key);
  ASSERT_EQ(r.exitCode, 0) << show(r);
  build(kSecondLayer);
  const auto before = snapshotOf(repo);

  {
    StandIn ostree("/usr/bin/ostree", kStallingDeltaOstree);
    std::vector<std::string> argv = {tu::publishProgram(), "--repo", repo};
    for (const std::string& a : keyArgs(key)) argv.push_back(a);
    Background run(argv, {"TMPDIR=" + scratch.path()});
    ASSERT_TRUE(run.started());
    const std::string stalled = ostree.path("delta.pid");
    for (int i = 0; i < 1200 && run.running() && !fs::exists(stalled); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(stalled)) << "the publish never reached the delta\n" << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), -1);
    // The stalled ostree, which the kill left behind as it would leave a
    // real one, goes too.
    const pid_t delta = std::stoi(tu::readFile(stalled));
    EXPECT_EQ(::kill(delta, SIGKILL), 0);
    for (int i = 0; i < 200 && ::kill(delta, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // Everything but the killed run's scratch copy in tmp/, which clients
  // never read.
  auto publishedContent = [&repo] {
    auto entries = snapshotOf(repo);
    std::erase_if(entries, [](const auto& e) { return e.first.starts_with("/tmp/"); });
    return entries;
  };
  auto expected = before;
  std::erase_if(expected, [](const auto& e) { return e.first.starts_with("/tmp/"); });
  EXPECT_THAT(differences(expected, publishedContent()), IsEmpty());
  expectSound(repo);
  auto scratchCopies = [&repo] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(repo + "/tmp")) {
      if (e.path().filename().string().starts_with("morvelle-publish-")) found.push_back(e.path());
    }
    return found;
  };
  EXPECT_THAT(scratchCopies(), ::testing::SizeIs(1)) << "the killed run's scratch copy";

  r = tu::runProgram({tu::publishProgram(), "--repo", repo, "--gpg-key", key.fingerprint(),
                      "--gpg-homedir", key.home()},
                     {"TMPDIR=" + scratch.path()});
  EXPECT_EQ(r.exitCode, 0) << show(r);
  EXPECT_THAT(r.out, HasSubstr("Published commit ")) << show(r);
  expectSound(repo);
  EXPECT_THAT(scratchCopies(), IsEmpty());
}

}  // namespace
}  // namespace morvelle::e2e
