// End-to-end tests of the `instance` family: the built program against the fake platform (the
// Kubernetes API and the automation REST service on one loopback address).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "runtime/config/lock.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "test/fakeautomation/server.h"

namespace vuvedu::plugin::instance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Group and version of the three kinds the tests store directly: VuveDU, VuveDUVersion and
// ManagedEntity. It must equal the apiVersion in kInstanceFile, since StoredInstance looks under
// this value for what `create` stored from that file.
constexpr const char* kGroupVersion = "vuvedu-service.ostrel.tolvar.com/v1alpha1";

// GoogleTest builds a new fixture object for each test, so each one starts with its own program
// home, fake platform and request log. Tests that compare request counts with fixed numbers depend
// on this.
class InstanceE2ETest : public ::testing::Test {
 protected:
  // The order matters: the kubeconfigs come first because their paths are formatted into the host
  // configuration, and QMV_CONFIG must be set before a test starts the program.
  void SetUp() override {
    dir_ = program_.home() + "/platform";
    fs::create_directories(dir_);
    // Each kubeconfig gets its own folder. Tests that spoil the namespace context's kubeconfig
    // overwrite the regular files under `ns` and so leave the tenant's alone.
    std::string ns_kubeconfig = platform_.WriteKubeconfig(dir_ + "/ns", "ns-ctx", "team-a");
    std::string tenant_kubeconfig =
        platform_.WriteKubeconfig(dir_ + "/tenant", "tenant", "default");
    config_path_ = dir_ + "/qmv/config.yaml";
    // The two contexts refer to each other: ns-ctx names tenant as its parent, and tenant lists
    // ns-ctx as related. With ns-ctx current, commands without flags work in namespace team-a and
    // project proj-a. Doubled braces are fmt escapes for literal YAML braces; {0}, {1} and {2} are
    // the server URL and the two kubeconfig paths.
    WriteHostConfig(fmt::format(R"(contexts:
  - name: ns-ctx
    contextType: quorvane
    clusterOpts: {{endpoint: "{0}", path: "{1}", context: ns-ctx}}
    additionalMetadata: {{namespaceName: team-a, projectName: proj-a, parentContextName: tenant}}
  - name: tenant
    contextType: quorvane
    clusterOpts: {{endpoint: "{0}", path: "{2}", context: tenant}}
    additionalMetadata: {{relatedContexts: [ns-ctx], tenantName: acme}}
currentContext:
  quorvane: ns-ctx
)",
                                platform_.URL(), ns_kubeconfig, tenant_kubeconfig));
    program_.Setenv("QMV_CONFIG", config_path_);
    // These permissions let the changes to deployment targets through. DeploymentTargets later
    // replaces them with a shorter list to provoke a refusal.
    platform_.SetAuthContext(
        {{"userPermissions", {"Namespace Usage: Manage", "Namespace: Manage", "Projects: View"}}});
    // The administrator role is what lets `create` bind the role itself, and the site name feeds
    // the portal link. CreateByANonAdministratorWarnsAndSucceeds sets a session without either.
    platform_.SetSession({{"roles", {"Organization Administrator"}},
                          {"site", {{"name", "qmv.example"}}},
                          {"org", {{"name", "acme"}}}});
    // The program finds this role by name and then adds its ID to the service account. json::array
    // keeps the one-element list an array, whatever nlohmann would deduce from the braces.
    platform_.SetRoles(json::array({{{"id", "role-1"}, {"name", "VuveDU Instance"}}}));
  }

  // Replaces the whole file, as opening an ofstream truncates it. The temporary stream closes at
  // the end of the statement, so the text is on disk before a program started afterwards reads it.
  void WriteHostConfig(const std::string& text) {
    fs::create_directories(fs::path(config_path_).parent_path());
    std::ofstream(config_path_) << text;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs one `instance` subcommand to its end. `input` becomes its standard input and answers the
  // prompts one line each: "y\nn\n" accepts the first question and declines the second.
  e2e::Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> full = {"instance"};
    full.insert(full.end(), args.begin(), args.end());
    return program_.Run(full, {}, input);
  }

  // Reads past the program, straight from the fake cluster. An instance that does not exist comes
  // back as a null JSON value, which the tests check with is_null(); indexing into that null
  // yields null again, so a comparison fails instead of throwing.
  json StoredInstance(const std::string& name) {
    return platform_.kube().Get(kGroupVersion, "VuveDU", "team-a", name);
  }

  // Puts an instance in place without running `create`, so no wait for a service account and no
  // role binding are involved.
  void SeedInstance(const std::string& name, const std::string& version) {
    platform_.kube().Create({{"apiVersion", kGroupVersion},
                             {"kind", "VuveDU"},
                             {"metadata", {{"name", name}, {"namespace", "team-a"}}},
                             {"spec", {{"version", version}}}});
  }

  // An inventory record is a Kubernetes object with the platform's own id, orgId and project
  // beside it. The project ID is made up, such as "uid-proj-a", so a test that filters by project
  // must replace it with the stored project's UID. The client secret is there for the masking
  // checks, and url and externalIP together fill the SERVER column.
  static json InventoryRecord(const std::string& id, const std::string& ns, const std::string& name,
                              const std::string& project) {
    return {{"apiVersion", kGroupVersion},
            {"kind", "VuveDU"},
            {"metadata",
             {{"name", name}, {"namespace", ns}, {"creationTimestamp", "2024-05-01T12:30:00Z"}}},
            {"spec",
             {{"version", "3.1.9"},
              {"url", "https://" + name + ".example"},
              {"oidc", {{"clientID", "c"}, {"clientSecret", "top-secret"}}}}},
            {"status", {{"phase", "Ready"}, {"externalIP", "10.0.0.7"}}},
            {"id", id},
            {"orgId", "org-1"},
            {"project", {{"id", "uid-" + project}, {"name", project}}}};
  }

  e2e::Program program_;
  fakeautomation::Server platform_;
  // Lies under the program's home and holds the kubeconfigs, the host configuration and the files
  // that WriteFile makes.
  std::string dir_;
  std::string config_path_;
};

// Names no namespace, so the instance has to land in the current context's one, team-a, where
// StoredInstance looks for it.
constexpr const char* kInstanceFile = R"(apiVersion: vuvedu-service.ostrel.tolvar.com/v1alpha1
kind: VuveDU
metadata:
  name: my-vorncd
spec:
  version: 3.1.9
)";

TEST_F(InstanceE2ETest, CreateWaitsForTheServiceAccountAndBindsTheRole) {
  // The account already has a role and carries fields outside the role list. The PUT sends the
  // account as a whole, so anything the program dropped on the way would be missing from the
  // checks further down.
  platform_.PutServiceAccount("sa-1", {{"id", "sa-1"},
                                       {"name", "vuvedu-sa"},
                                       {"roles", json::array({{{"id", "r0"}, {"name", "Viewer"}}})},
                                       {"status", "ACTIVE"},
                                       {"credentials", {{"kind", "token"}, {"rotatedAt", "x"}}}});
  // Holds the account back for two reads, so `create` really has to wait. The ID given here
  // returns in the path of the PUT and the name in the success message.
  platform_.FlipReadyAfterReads(2, "sa-1", "vuvedu-sa");
  std::string file = WriteFile("vuvedu.yaml", kInstanceFile);

  auto created = Run({"create", "-f", file});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_THAT(created.out,
              HasSubstr("Waiting for QMV-A Service Account of \"my-vorncd\" to be ready...\n"));
  EXPECT_THAT(created.out, HasSubstr("QMV-A Service Account is ready.\n"));
  EXPECT_THAT(
      created.out,
      HasSubstr(
          "Successfully bound role \"VuveDU Instance\" to QMV-A Service Account \"vuvedu-sa\".\n"));
  // Progress goes to standard output, while log messages with the outcome go to standard error.
  // Tests must look in the right stream.
  EXPECT_THAT(created.err, HasSubstr("The vorncd instance is being created."));
  EXPECT_EQ(StoredInstance("my-vorncd")["spec"]["version"], "3.1.9");

  // The update keeps what the program does not model and adds the role.
  json account = platform_.ServiceAccount("sa-1");
  EXPECT_EQ(account["credentials"], json({{"kind", "token"}, {"rotatedAt", "x"}}));
  EXPECT_EQ(account["status"], "ACTIVE");
  EXPECT_EQ(account["roles"], json::parse(R"([{"id":"r0","name":"Viewer"},
                                               {"id":"role-1","name":"VuveDU Instance"}])"));
  // Requests are kept in the order they arrived, so the last one for this path is the update. The
  // ASSERT stops the test first if there is none, because back() on an empty vector is undefined.
  auto puts = platform_.RequestsTo("/cloudapi/1.0.0/serviceAccounts/sa-1");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().method, "PUT");
  EXPECT_EQ(puts.back().headers["accept"], "application/json;version=9.1.0");
  EXPECT_EQ(puts.back().headers["content-type"], "application/json");
  auto roles = platform_.RequestsTo("/cloudapi/1.0.0/roles");
  ASSERT_EQ(roles.size(), 1u);
  // The filter is name==VuveDU Instance in form encoding: each "=" inside the value becomes %3D
  // and the space becomes "+".
  EXPECT_EQ(roles[0].query, "filter=name%3D%3DVuveDU+Instance");

  // Creating it again fails; applying the same file updates it without binding.
  auto again = Run({"create", "-f", file});
  // Status 20 marks an error met while a command does its work. Command-line mistakes and declined
  // questions end with 1, and an interrupt with 130.
  EXPECT_EQ(again.status, 20);
  EXPECT_THAT(again.err, HasSubstr("instance my-vorncd already exists in namespace team-a"));
  auto applied = Run({"apply", "-f", file});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_THAT(applied.err, HasSubstr("The vorncd instance has been updated successfully."));
  // The count is still the one from the first `create`: neither the refused second `create` nor
  // `apply` looked the role up again.
  EXPECT_EQ(platform_.RequestsTo("/cloudapi/1.0.0/roles").size(), 1u);
}

TEST_F(InstanceE2ETest, CreateByANonAdministratorWarnsAndSucceeds) {
  platform_.SetSession({{"roles", {"Project Member"}}, {"org", {{"name", "acme"}}}});
  platform_.FlipReadyAfterReads(1, "sa-2", "vuvedu-sa-2");
  auto created = Run({"create", "-f", WriteFile("vuvedu.yaml", kInstanceFile)});
  EXPECT_EQ(created.status, 0) << created.err;
  // The message stands inside quotes in the log line, so its own quotes arrive as a backslash and
  // a quote. The C++ literal therefore spells each of them \\\".
  EXPECT_THAT(created.err,
              HasSubstr("Warning: unauthorized: please contact your Organization Administrator to "
                        "bind the \\\"VuveDU Instance\\\" role to the QMV-A Service Account "
                        "\\\"vuvedu-sa-2\\\"."));
  EXPECT_THAT(created.err, Not(HasSubstr("Portal link")));  // no site name in the session
  EXPECT_THAT(created.err, HasSubstr("but WITHOUT role binding"));
  EXPECT_TRUE(platform_.RequestsTo("/cloudapi/1.0.0/serviceAccounts").empty());
}

// No readiness is scheduled here, so the wait of `create` would not end by itself soon and the
// signal has to end it.
TEST_F(InstanceE2ETest, InterruptEndsTheWaitAtOnce) {
  std::string file = WriteFile("vuvedu.yaml", kInstanceFile);
  auto run = program_.Start({"instance", "create", "-f", file});
  ASSERT_TRUE(run);
  // Wait until the program polls the new instance, then press Ctrl-C.
  ASSERT_TRUE(testenv::Eventually([&] { return !StoredInstance("my-vorncd").is_null(); },
                                  std::chrono::seconds(120)))
      << run->Err();
  // The instance becomes visible while `create` may still be handling the reply. The short pause
  // lets the program move on into its wait, which is the state under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto sent = std::chrono::steady_clock::now();
  run->Signal(SIGINT);
  // The 60 seconds merely keep a hanging program from blocking the test run. The real limit is the
  // 2 seconds checked below, which is shorter than one poll interval.
  auto ended = run->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "still waiting after Ctrl-C: " << run->Err();
  // At once, not at the next poll (they come every 3 s).
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  // 130 is the shell convention for a program ended by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(ended->status, 130) << ended->err;
}

// 27 records go in: 25 instances, one repeat and one namesake in another project. At 20 per page
// this takes two requests, and 26 rows remain once the repeat is dropped.
TEST_F(InstanceE2ETest, ListPagesAndDropsDuplicates) {
  for (int i = 0; i < 25; ++i) {
    platform_.AddInventory(InventoryRecord("id-" + std::to_string(i), "team-a",
                                           fmt::format("vorncd-{:02}", i), "proj-a"));
    // The repeat of the first record is added after 22 others and so falls on the second page,
    // while its original is on the first. Dropping duplicates within a single page would not be
    // enough.
    if (i == 21) platform_.AddInventory(InventoryRecord("id-0", "team-a", "vorncd-00", "proj-a"));
  }
  // The same name in another project is another instance.
  platform_.AddInventory(InventoryRecord("id-x", "team-a", "vorncd-00", "proj-b"));

  auto table = Run({"list"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_THAT(header, ::testing::StartsWith("PROJECT  NAMESPACE  NAME       VERSION  SERVER"));
  // Counts line ends: one for the header and 26 for the rows, namely the 25 instances of proj-a
  // and the one of proj-b.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 1 + 26);
  EXPECT_THAT(table.out, HasSubstr("https://vorncd-00.example, https://10.0.0.7"));
  auto pages = platform_.RequestsTo("/deployment/api/stavel-resources");
  ASSERT_EQ(pages.size(), 2u);
  // %24 is the encoded "$". The parameters appear in alphabetical order and pages count from 0, so
  // the whole query can be compared as one string.
  EXPECT_EQ(pages[0].query, "%24orderby=creationTimestamp+desc&kinds=VuveDU&page=0&size=20");

  // A project filter resolves the project's ID through the primary context.
  platform_.kube().Create({{"apiVersion", "project.hqz.tolvar.com/v1alpha2"},
                           {"kind", "Project"},
                           {"metadata", {{"name", "proj-b"}}},
                           {"spec", {{"description", ""}}}});
  // The fake cluster assigns the UID when the object is created, so it has to be read back. The
  // namespace is empty because projects are stored without one.
  std::string uid = platform_.kube().Get("project.hqz.tolvar.com/v1alpha2", "Project", "",
                                         "proj-b")["metadata"]["uid"];
  auto json_out =
      Run({"list", "--qmva-project", "proj-b", "--ostrel-namespace", "team-a", "-o", "json"});
  ASSERT_EQ(json_out.status, 0) << json_out.err;
  // The project's name has been turned into its UID in `projects`, and the namespace is passed on
  // as given. Just the query is compared here, not the rows that were printed.
  EXPECT_EQ(platform_.RequestsTo("/deployment/api/stavel-resources").back().query,
            "%24orderby=creationTimestamp+desc&kinds=VuveDU&namespaces=team-a&page=0&projects=" +
                uid + "&size=20");

  auto wrong = Run({"list", "-o", "xml"});
  EXPECT_EQ(wrong.status, 20);
  EXPECT_THAT(wrong.err, HasSubstr("unknown output format: xml"));
}

TEST_F(InstanceE2ETest, GetReadsTheContextsInstanceAndMasksSecrets) {
  platform_.kube().Create({{"apiVersion", "project.hqz.tolvar.com/v1alpha2"},
                           {"kind", "Project"},
                           {"metadata", {{"name", "proj-a"}}},
                           {"spec", {{"description", ""}}}});
  std::string uid = platform_.kube().Get("project.hqz.tolvar.com/v1alpha2", "Project", "",
                                         "proj-a")["metadata"]["uid"];
  json record = InventoryRecord("id-1", "team-a", "my-vorncd", "proj-a");
  // `get` without flags looks for the current context's project and namespace. It has to find
  // exactly one record, so the made-up project ID gives way to the UID of the stored project.
  record["project"]["id"] = uid;
  platform_.AddInventory(record);

  auto got = Run({"get", "-o", "json"});
  ASSERT_EQ(got.status, 0) << got.err;
  json printed = json::parse(got.out);
  EXPECT_EQ(printed["metadata"]["name"], "my-vorncd");
  EXPECT_EQ(printed["spec"]["oidc"]["clientSecret"], "********");
  // Searches the entire output, so the secret may not show up in another field either.
  EXPECT_THAT(got.out, Not(HasSubstr("top-secret")));
  // The platform's own record ID is not part of the instance and is left out of the printed
  // object.
  EXPECT_FALSE(printed.contains("id"));

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A project without a namespace is refused. In the last case the project in the message is empty
  // because only a namespace was given, and the count is 0 because the inventory has nothing
  // there.
  const Case cases[] = {
      {{"get", "--qmva-project", "proj-a"}, "ostrel-namespace is required"},
      {{"get", "-o", "table"}, "unknown output format: table"},
      {{"get", "--ostrel-namespace", "elsewhere"},
       "instance num is expected 1, got 0. project id: , namespace: elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 20);
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  // A surplus argument is a command-line mistake, hence status 1 where the cases above end with
  // 20.
  auto extra = Run({"get", "oops"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_THAT(extra.err, HasSubstr("Error: "));
}

TEST_F(InstanceE2ETest, UpgradeChecksTheCatalogueAndAsksFirst) {
  SeedInstance("my-vorncd", "1.0");
  platform_.kube().Create({{"apiVersion", kGroupVersion},
                           {"kind", "VuveDUVersion"},
                           {"metadata", {{"name", "catalogue"}, {"namespace", "team-a"}}},
                           {"spec",
                            {{"versions",
                              {{{"version", "1.0"}, {"description", "old"}},
                               {{"version", "2.0"}, {"description", "new"}}}}}}});
  // -y leaves out the question, so what stops this run is the catalogue, which lists 1.0 and 2.0
  // but not 9.9.
  auto unknown = Run({"upgrade", "my-vorncd", "-v", "9.9", "-y"});
  EXPECT_EQ(unknown.status, 20);
  EXPECT_THAT(unknown.err, HasSubstr("version \\\"9.9\\\" not found, please check"));

  auto declined = Run({"upgrade", "my-vorncd", "-v", "2.0"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  // Compares all of standard output: the prompt is the last thing printed there once the answer is
  // no.
  EXPECT_EQ(declined.out,
            "Upgrade VuveDU instance \"my-vorncd\" in namespace \"team-a\" to version \"2.0\"? "
            "[y/N]: ");
  EXPECT_EQ(StoredInstance("my-vorncd")["spec"]["version"], "1.0");

  auto upgraded = Run({"upgrade", "my-vorncd", "-v", "2.0"}, "y\n");
  EXPECT_EQ(upgraded.status, 0) << upgraded.err;
  EXPECT_EQ(StoredInstance("my-vorncd")["spec"]["version"], "2.0");

  auto versions = Run({"versions"});
  EXPECT_EQ(versions.out, "VERSION  DESCRIPTION\n1.0      old\n2.0      new\n");
}

TEST_F(InstanceE2ETest, DeleteAsksAboutTargetsAndToleratesAMissingInstance) {
  // Deleting what is already gone counts as success, so a deletion can be repeated.
  auto missing = Run({"delete", "ghost", "-y"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_THAT(
      missing.err,
      HasSubstr("vuvedu instance ghost doesn't exist or has been deleted in namespace team-a."));

  SeedInstance("my-vorncd", "1.0");
  // A deployment target in the instance's own namespace makes `delete` ask a second question.
  platform_.kube().Create({{"apiVersion", kGroupVersion},
                           {"kind", "ManagedEntity"},
                           {"metadata", {{"name", "ns1-proj-a"}, {"namespace", "team-a"}}},
                           {"spec", {{"targetRef", {{"kind", "Namespace"}, {"name", "ns1"}}}}}});
  // Yes to the first question and no to the second must leave the instance in place.
  auto declined = Run({"delete", "my-vorncd"}, "y\nn\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.out, HasSubstr("[WARNING] Associated Ostrel Namespaces"));
  EXPECT_FALSE(StoredInstance("my-vorncd").is_null());

  auto deleted = Run({"delete", "my-vorncd"}, "y\ny\n");
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(StoredInstance("my-vorncd").is_null());
}

// The steps build on each other. The first checks run before a target exists; then ns1-proj-a and
// ns1-c1-proj-a are added, and the later steps list, change and remove them. ns1-proj-a has to
// survive until the permission check at the end.
TEST_F(InstanceE2ETest, DeploymentTargets) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in standard error
  };
  const Case checks[] = {
      {{"add-cluster", "--ostrel-namespace", "ns1"},
       20,
       "--qmva-project is required when --ostrel-namespace is provided"},
      {{"add-cluster", "--dqx-cluster", "c1"},
       20,
       "--ostrel-namespace and --qmva-project are required when --dqx-cluster is provided"},
      {{"list-cluster", "--type", "other"},
       20,
       "invalid cluster-type: other. Valid values are: ostrel-namespace, dqx-cluster"},
      {{"list-cluster", "--dqx-cluster", "c1"},
       20,
       "--ostrel-namespace when --dqx-cluster is specified"},
      {{"list-cluster", "--dqx-cluster", "c1", "--ostrel-namespace", "n", "--type",
        "ostrel-namespace"},
       20,
       "--cluster-type must be 'dqx-cluster' or empty when --dqx-cluster is specified"},
      {{"get-cluster"}, 1, "Error: "},
      {{"rm-cluster", "nothing", "-y"}, 20, "ManagedEntity CR not found"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.text);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.err, HasSubstr(c.text));
  }

  auto added = Run({"add-cluster", "--ostrel-namespace", "ns1", "--qmva-project", "proj-a",
                    "--namespace", "x", "--display-name", "Ns One", "-y"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.err, HasSubstr("The Ostrel namespace has been created successfully."));
  // The target's name is built from its parts: namespace and project give ns1-proj-a, and with a
  // cluster between them ns1-c1-proj-a.
  json ns_target = platform_.kube().Get(kGroupVersion, "ManagedEntity", "team-a", "ns1-proj-a");
  EXPECT_EQ(
      ns_target["spec"]["targetRef"],
      json({{"apiGroup", ""}, {"kind", "Namespace"}, {"name", "ns1"}, {"project", "proj-a"}}));
  // --namespace was given above but has no place in a namespace target, so it is not stored. The
  // display name is kept as clusterName.
  EXPECT_FALSE(ns_target["spec"].contains("namespaces"));
  EXPECT_EQ(ns_target["spec"]["clusterName"], "Ns One");

  auto twice = Run({"add-cluster", "--ostrel-namespace", "ns1", "--qmva-project", "proj-a", "-y"});
  EXPECT_EQ(twice.status, 20);
  EXPECT_THAT(twice.err, HasSubstr("ManagedEntity ns1-proj-a already exists in namespace team-a"));

  auto cluster = Run({"add-cluster", "--dqx-cluster", "c1", "--ostrel-namespace", "ns1",
                      "--qmva-project", "proj-a", "--namespace", "a,b"},
                     "y\n");
  EXPECT_EQ(cluster.status, 0) << cluster.err;
  // The comma-separated value "a,b" is split into two list entries.
  EXPECT_EQ(platform_.kube().Get(kGroupVersion, "ManagedEntity", "team-a",
                                 "ns1-c1-proj-a")["spec"]["namespaces"],
            json({"a", "b"}));

  auto table = Run({"list-cluster"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out,
              HasSubstr("ns1-c1-proj-a  dqx-cluster       proj-a                  ns1 "));
  // Two targets exist at this point and the type filter leaves the cluster.
  auto filtered = Run({"list-cluster", "--type", "dqx-cluster", "-o", "json"});
  json rows = json::parse(filtered.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["DQXClusterName"], "c1");
  EXPECT_EQ(Run({"list-cluster", "-o", "wide"}).status, 20);

  auto shown = Run({"get-cluster", "ns1-c1-proj-a", "-o", "json"});
  EXPECT_EQ(json::parse(shown.out)["kind"], "ManagedEntity");

  // An update without flags is not a no-op: the namespaces a and b set by `add-cluster` are
  // cleared, and disableCompression is written out as false.
  auto updated = Run({"update-cluster", "ns1-c1-proj-a"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  json spec =
      platform_.kube().Get(kGroupVersion, "ManagedEntity", "team-a", "ns1-c1-proj-a")["spec"];
  EXPECT_FALSE(spec.contains("namespaces"));
  EXPECT_EQ(spec["disableCompression"], false);
  auto rejected = Run({"update-cluster", "ns1-proj-a", "--namespace", "a"});
  EXPECT_THAT(rejected.err, HasSubstr("--namespace is not supported for ostrel-namespace"));

  auto declined = Run({"rm-cluster", "ns1-c1-proj-a"}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.out,
            "Will remove DQX cluster c1 in ostrel namespace: ns1, project: proj-a. Do you want to "
            "continue [y/N]? ");
  auto removed = Run({"rm-cluster", "ns1-c1-proj-a", "-y"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(
      platform_.kube().Get(kGroupVersion, "ManagedEntity", "team-a", "ns1-c1-proj-a").is_null());

  // Without the permissions the check stops the change.
  platform_.SetAuthContext({{"userPermissions", {"Namespace: Manage"}}});
  // -y skips the question but not the permission check, which names proj-a, the project stored in
  // the target.
  auto denied = Run({"rm-cluster", "ns1-proj-a", "-y"});
  EXPECT_EQ(denied.status, 20);
  EXPECT_THAT(denied.err,
              HasSubstr("do not have permission to edit this resource in project proj-a"));
}

TEST_F(InstanceE2ETest, GroupAndCommandLineErrors) {
  for (const char* word : {"", "bogus"}) {
    SCOPED_TRACE(word);
    // The empty word stands for no subcommand at all. Passing it on would hand the program an
    // empty argument instead.
    auto run = *word ? Run({word}) : Run({});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, ::testing::StartsWith("Vuvedu Instance Operations\n\nUsage:\n  qmv "));
    EXPECT_THAT(run.out, HasSubstr(" instance [command]\n"));
    EXPECT_THAT(run.out, HasSubstr("  rm-cluster      Remove a Ostrel namespace"));
  }
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const Case cases[] = {
      {{"create"}, "required flag(s) \"file\" not set"},
      {{"upgrade", "a"}, "required flag(s) \"version\" not set"},
      {{"delete"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.text));
    EXPECT_THAT(run.err, HasSubstr("Usage:\n  qmv "));  // the family's own help text
  }
}

TEST_F(InstanceE2ETest, HostConfigurationFixtures) {
  struct Case {
    const char* name;
    const char* config;
    const char* error;
  };
  // The last fixture does have a current context, but its metadata names neither a parent nor
  // related contexts, unlike the two written by SetUp.
  const Case cases[] = {
      {"not yaml", "contexts: [\n", "failed to construct struct from config data"},
      {"no current context", "contexts: []\n", "no current context set for type \\\"quorvane\\\""},
      {"dangling current context", "currentContext: {quorvane: gone}\n",
       "unable to get current context: could not find context \\\"gone\\\""},
      {"not an HQZ context",
       "contexts: [{name: k, contextType: quorvane, additionalMetadata: {x: 1}}]\n"
       "currentContext: {quorvane: k}\n",
       "get current context failed: not a HQZ primary context or a namespace context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostConfig(c.config);
    // `versions` takes no arguments, so the replaced configuration is what makes the run fail.
    auto run = Run({"versions"});
    EXPECT_EQ(run.status, 20);
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
}

TEST_F(InstanceE2ETest, WaitsForTheHostLock) {
  // The lock file sits beside the host configuration. The test takes it first, so the program
  // finds it held.
  auto lock = runtime::config::WaitForFileLock(
      (fs::path(config_path_).parent_path() / ".qmv.lock").string(), std::chrono::seconds(1));
  ASSERT_TRUE(lock);
  auto start = std::chrono::steady_clock::now();
  // `start` is taken before this thread begins its sleep, so a program that waits for the lock
  // cannot finish in less than 1500 ms on that clock.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(runtime::config::UnlockFile(*lock));
  });
  auto run = Run({"versions"});
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // process.
  release.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // No catalogue is stored, which is not an error: the table has its header and no rows.
  EXPECT_EQ(run.out, "VERSION  DESCRIPTION\n");
}

TEST_F(InstanceE2ETest, NamesThatAreNotKubernetesNamesNeverReachAPath) {
  SeedInstance("my-vorncd", "1.0");
  // As a path segment "." means the collection itself and ".." the level above, so a DELETE with
  // such a name could hit far more than one object. -y keeps a prompt from stopping the run before
  // that.
  const std::vector<std::string> cases[] = {
      {"delete", ".", "-y"},
      {"delete", "..", "-y"},
      {"get-cluster", "."},
      {"get-cluster", ".."},
      {"update-cluster", "..", "--display-name", "x"},
      {"delete", "My_Instance", "-y"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto run = Run(args);
    EXPECT_NE(run.status, 0);
    // The log line escapes the quotes around the name.
    EXPECT_THAT(run.err, HasSubstr("invalid name \\\"" + args[1] + "\\\": a lowercase RFC 1123"));
  }
  // Goes through the requests of all the runs above. A path ending in "/" would mean that a name
  // had been lost on its way into the URL.
  for (const auto& request : platform_.Requests()) {
    EXPECT_NE(request.method, "DELETE") << request.path;
    EXPECT_FALSE(request.path.ends_with("/")) << request.path;
  }
  EXPECT_FALSE(StoredInstance("my-vorncd").is_null());
}

TEST_F(InstanceE2ETest, UnreadableAndHostileFilesAreClearErrors) {
  // Each level lists the one below nine times: a1 holds 9 copies of a0, a2 holds 81, and a9 comes
  // to 9^9, or 387,420,489. The limit of 1,000,000 is already passed at the seventh level with
  // 4,782,969, though the file has just ten short lines.
  std::string bomb = "a0: &a0 [\"x\"]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string items;
    for (int i = 0; i < 9; ++i) items += (i ? ",*a" : "*a") + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" + items + "]\n";
  }
  const std::string refused = "its aliases expand to more than 1000000 values";
  const std::string folder = dir_ + "/folder";
  fs::create_directories(folder);

  auto from_folder = Run({"create", "-f", folder});
  EXPECT_NE(from_folder.status, 0);
  EXPECT_THAT(from_folder.err, HasSubstr("read " + folder + ": is a directory"));
  // A folder read as if it were an empty file would lead to this misleading message instead.
  EXPECT_THAT(from_folder.err, Not(HasSubstr("missing required field")));

  auto start = std::chrono::steady_clock::now();
  auto from_bomb = Run({"create", "-f", WriteFile("bomb.yaml", bomb)});
  EXPECT_NE(from_bomb.status, 0);
  EXPECT_THAT(from_bomb.err, HasSubstr(refused));

  // The same bomb as the Kubernetes configuration, then as the host's configuration.
  for (const auto& entry : fs::directory_iterator(dir_ + "/ns")) {
    if (entry.is_regular_file()) std::ofstream(entry.path()) << bomb;
  }
  auto kubeconfig = Run({"versions"});
  EXPECT_NE(kubeconfig.status, 0);
  EXPECT_THAT(kubeconfig.err, HasSubstr(refused));
  // Spoiled last, because the program needs an intact host configuration to find the kubeconfig
  // tested before.
  WriteHostConfig(bomb);
  auto host = Run({"versions"});
  EXPECT_NE(host.status, 0);
  EXPECT_THAT(host.err, HasSubstr(refused));
  // Expanding the bomb would take gigabytes and minutes each time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
}

TEST_F(InstanceE2ETest, ListStopsOnServicesThatNeverEndTheirPages) {
  struct Case {
    const char* name;
    std::function<json(int)> pages;
    size_t requests;
  };
  const Case cases[] = {
      {"the same page again, never marked last",
       [](int) {
         // The second page brings nothing new, and that ends the listing after two requests.
         return json{{"content", {InventoryRecord("id-1", "team-a", "same", "proj-a")}}};
       },
       2},
      {"new records on every page, three pages counted",
       [](int page) {
         // The records share one ID and differ in name, yet each must count as new. If the ID
         // alone decided, the listing would stop at the second page.
         return json{
             {"content", {InventoryRecord("id", "team-a", fmt::format("i-{}", page), "proj-a")}},
             {"totalPages", 3}};
       },
       3},
      {"new records on every page, nothing counted",
       [](int page) {
         // With new records on each page and no total, the program's own ceiling of 500 pages ends
         // the listing.
         return json{
             {"content", {InventoryRecord("id", "team-a", fmt::format("i-{}", page), "proj-a")}}};
       },
       500},
  };
  // The request log grows over all cases, so each count is a difference: the totals after the
  // three runs are 2, 5 and 505.
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ServeInventoryPages(c.pages);
    auto run = Run({"list", "-o", "json"});
    EXPECT_EQ(run.status, 0) << run.err;
    size_t now = platform_.RequestsTo("/deployment/api/stavel-resources").size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
}

TEST_F(InstanceE2ETest, AClientThatCannotBeMadeYetIsAnnounced) {
  // The namespace context's kubeconfig no longer holds its context: making the client fails
  // and is retried.
  for (const auto& entry : fs::directory_iterator(dir_ + "/ns")) {
    if (entry.is_regular_file()) std::ofstream(entry.path()) << "apiVersion: v1\nkind: Config\n";
  }
  // Started in the background, since Run would block until the retries are used up.
  auto run = program_.Start({"instance", "versions"});
  ASSERT_TRUE(run);
  // The retry lasts minutes; its announcement comes at once, then Ctrl-C ends the wait.
  EXPECT_TRUE(testenv::Eventually([&] { return run->Err().find("retrying") != std::string::npos; },
                                  std::chrono::seconds(120)));
  run->Signal(SIGINT);
  auto ended = run->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "still retrying after Ctrl-C: " << run->Err();
  const std::string& err = ended->err;
  EXPECT_THAT(err, HasSubstr("Cannot create the Kubernetes client yet ("));
  EXPECT_THAT(err, HasSubstr("); retrying every 10s for up to 10m0s."));
  // The first and the last occurrence are at the same position, so there is exactly one. The check
  // above already rules out that both are npos.
  EXPECT_EQ(err.find("Cannot create"), err.rfind("Cannot create"));  // said once
}

}  // namespace
}  // namespace vuvedu::plugin::instance
