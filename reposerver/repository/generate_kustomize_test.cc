// Local generation of Kustomize sources: overrides applied on a copy, the user's tree untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "reposerver/repository/generate.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"

namespace vuvedu::reposerver::repository {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

// Every entry of the repository and the outside folder it links to, with its kind, bytes or
// link target, and permission bits.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by path relative to the root, so two snapshots compare equal whatever order the iterator
  // visits the entries in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The first path component decides: "repo/base/deploy.yaml" gives "repo" and is kept, while
    // entries under "tmp" and "bin" are passed over.
    const std::string top = entry.path().lexically_relative(root).begin()->string();
    if (top != "repo" && top != "shared") continue;
    // symlink_status looks at the link itself. Following it would record the overlay's
    // kustomization.yaml as a plain file, and an edit that replaced the link by a file of the same
    // content could go unnoticed.
    const auto status = entry.symlink_status();
    // The permission bits are written in decimal, so mode 0644 shows as 420 in a failure message.
    std::string what = std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      what += "link " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(entry.path(), std::ios::binary);
      what += "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      what += "dir";
    }
    out[entry.path().lexically_relative(root).string()] = what;
  }
  return out;
}

class GenerateKustomizeTest : public ::testing::Test {
 protected:
  GenerateKustomizeTest() : tmp_("TMPDIR", dir_.Mkdir("tmp")) {
    dir_.Write("repo/base/kustomization.yaml", "resources:\n- deploy.yaml\n");
    dir_.Write("repo/base/deploy.yaml",
               "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n"
               "  template:\n    spec:\n      containers:\n      - name: web\n"
               "        image: nginx:1.0\n");
    // The overlay's kustomization is a link to a file outside the repository.
    dir_.Write("shared/prod.yaml",
               "# production\nresources:\n- ../../base\nconfigMapGenerator:\n- name: settings\n"
               "  literals: [mode=prod]\n");
    // The "../../base" in the linked file leads to repo/base only when it is resolved from the
    // link's folder, not from shared/. An edit written through the link would change
    // shared/prod.yaml, which Snapshot therefore covers too.
    dir_.Symlink(dir_.Path("shared/prod.yaml"), "repo/overlays/prod/kustomization.yaml");
    dir_.Write("repo/overlays/prod/.vuvedu-source.yaml",
               "kustomize:\n  namePrefix: prod-\n  images: [nginx:2.0]\n"
               "  commonLabels: {team: shop}\n  patches:\n  - patch: |-\n"
               "      - op: add\n        path: /spec/replicas\n        value: 3\n"
               "    target: {kind: Deployment}\n");
    fs::create_directories(dir_.Path("bin"));
    // The link gives the program a path in this test's own folder, so the kustomize.fail file that
    // one error case writes beside it does not land in the source tree.
    program_ = dir_.Path("bin/kustomize");
    fs::create_symlink(std::string(VUVEDU_SOURCE_DIR) + "/test/kustomize/kustomize", program_);
  }

  // Built anew for each generation, because the override file is merged into the request's source
  // in place and a reused request would already carry the overrides.
  repoapi::ManifestRequest Request() const {
    return repoapi::ManifestRequest{
        .repo = v1alpha1::Repository{.repo = "https://git.example.com/org/apps"},
        .app_label_key = "app.kubernetes.io/instance",
        .app_name = "shop",
        .namespace_ = "web",
        .application_source = v1alpha1::ApplicationSource{.path = "overlays/prod"},
        .kustomize_options = v1alpha1::KustomizeOptions{.binary_path = program_},
        .kube_version = "v1.29",
        .tracking_method = "label",
    };
  }
  errors::Result<repoapi::ManifestResponse> Generate(repoapi::ManifestRequest& req) const {
    return GenerateManifests(context::Background(), dir_.Path("repo/overlays/prod"),
                             dir_.Path("repo"), "abc", req, true,
                             std::make_shared<git::NoopCredsStore>(), 0, nullptr, {});
  }

  // Must be declared before tmp_: members are initialised in declaration order, and the value of
  // tmp_ comes from dir_.Mkdir.
  testenv::TempDir dir_;
  testenv::ScopedEnv tmp_;  // copies are made here, and must be gone afterwards
  std::string program_;
};

TEST_F(GenerateKustomizeTest, OverridesRenderOnACopyAndTheTreeStaysAsItWas) {
  const auto before = Snapshot(dir_.root());
  // The second run would show anything the first one had written back to the user's tree.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto req = Request();
    auto res = Generate(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->source_type, "Kustomize");
    // Four edits and the build: the build comes last, at index 4, and the commands at 2 and 3 are
    // not compared.
    ASSERT_EQ(res->commands.size(), 5u);
    EXPECT_EQ(res->commands[0], program_ + " edit set nameprefix -- prod-");
    EXPECT_EQ(res->commands[1], program_ + " edit set image nginx:2.0");
    EXPECT_EQ(res->commands[4], program_ + " build ./overlays/prod");
    // The base gives one Deployment and the overlay's generator one ConfigMap; the Deployment is
    // expected second.
    ASSERT_EQ(res->manifests.size(), 2u);
    const json deploy = json::parse(res->manifests[1]);
    EXPECT_EQ(deploy["metadata"]["name"], "prod-web");
    EXPECT_EQ(deploy["metadata"]["labels"]["team"], "shop");
    EXPECT_EQ(deploy["metadata"]["labels"]["app.kubernetes.io/instance"], "shop");
    // Applied once on every run: the patches never pile up.
    EXPECT_EQ(deploy["spec"]["replicas"], 3);
    EXPECT_EQ(deploy["spec"]["template"]["spec"]["containers"][0]["image"], "nginx:2.0");
    // The snapshot was taken before the loop, so both runs are held against the initial tree and
    // not against each other.
    EXPECT_EQ(Snapshot(dir_.root()), before);
    EXPECT_TRUE(fs::is_empty(dir_.Path("tmp")));
  }
}

// The cases share one fixture, and what they write to disk stays for the next. The failing build
// has to come last, since its kustomize.fail file would still be there for a case after it.
TEST_F(GenerateKustomizeTest, Errors) {
  struct Case {
    std::string name;
    std::function<void(repoapi::ManifestRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"kube version", [](auto& req) { req.kube_version = "1.x"; },
       "could not parse kubernetes version 1.x: Malformed version: 1.x"},
      {"program version",
       [](auto& req) {
         // Resetting the options drops binary_path, so the version named in the source is what has
         // to be looked up.
         req.kustomize_options = v1alpha1::KustomizeOptions{};
         req.application_source->kustomize = v1alpha1::ApplicationSourceKustomize{.version = "v9"};
       },
       "error getting kustomize binary path: kustomize version v9 is not registered"},
      // The build runs in a copy; its error names the user's own folder.
      {"missing resource",
       [this](auto&) {
         dir_.Write("shared/prod.yaml", "resources:\n- ../../base\n- missing.yaml\n");
       },
       dir_.Path("repo/overlays/prod/missing.yaml")},
      {"failing build", [this](auto&) { dir_.Write("bin/kustomize.fail", "build"); },
       "failed as asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request();
    c.change(req);
    // Taken after the case's own change, so only what the generation does to the tree can make a
    // difference.
    const auto before = Snapshot(dir_.root());
    auto res = Generate(req);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), ::testing::HasSubstr(c.error));
    // The copies live under this folder and are removed again, so a path into it would send the
    // user to a file that no longer exists.
    EXPECT_THAT(res.error().message(), ::testing::Not(::testing::HasSubstr(dir_.Path("tmp"))));
    EXPECT_TRUE(fs::is_empty(dir_.Path("tmp")));
    EXPECT_EQ(Snapshot(dir_.root()), before);
  }
}

}  // namespace
}  // namespace vuvedu::reposerver::repository
