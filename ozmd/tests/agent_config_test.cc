// Settings, keys and skills of an agent against a real database and key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/settings.h"
#include "cli/json_read.h"
#include "process.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives an agent's settings, keys and skills through the real database and vault in a temporary
// folder. Each test sends JSON bodies to Settings and passes the outcome to the fixture's helpers,
// which check the status and read the resulting document back. This recognisable key value is what
// they search for in refusals, documents and key answers, so a leak fails whichever test causes
// it. Calling reopen in the middle of a test stands for a restart, since the folder outlives the
// objects.
const std::string kCanary = "sk-canary-Q7vLm2Xw9";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // Lets go of the old objects before opening new ones on the same folder. Settings goes first
  // because it was built on the vault and the database.
  void reopen() {
    std::string error;
    config_.reset();
    vault_.reset();
    db_.reset();
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes reopen stop
    // too, before db_ is dereferenced below.
    ASSERT_NO_FATAL_FAILURE(ozmd_testing::openAgentsDb(tmp_.path(), 1, db_));
    vault_ = ozmd::KeyVault::open(tmp_.path(), error);
    ASSERT_TRUE(vault_) << error;
    config_ = std::make_unique<ozmd::agent::Settings>(*db_, *vault_);
    ctx_.version = "0.1.0";
    ctx_.tools = {"remind", "shell"};
    ctx_.builtinSkills = {{"zorbu", "what the built-in brain understands", "builtin",
                           "# Zorbu\nrun: COMMAND\n", false}};
  }
  // A change's outcome: the settings document after it, or its refusal, with the status
  // its route answers. Every outcome is checked for the canary key.
  json answer(const ozmd::Fail& refused, int status = 200) {
    // No refusal counts as 200, so a test that expects 400 also fails when the change is wrongly
    // accepted.
    EXPECT_EQ(refused ? refused->status : 200, status) << (refused ? refused->message : "");
    if (refused) {
      EXPECT_EQ(refused->message.find(kCanary), std::string::npos);
      return json{{"error", refused->message}};
    }
    return settings();
  }
  json settings(const std::string& agent = "zed") {
    json doc;
    EXPECT_TRUE(config_->document(agent, ctx_, doc)) << db_->error();
    EXPECT_EQ(doc.dump().find(kCanary), std::string::npos);
    return doc;
  }
  json keys(const json& body, int status = 200) {
    json out;
    // Called for its checks of status and leaks; the document it returns is dropped, as the caller
    // wants the answer of the keys call itself.
    answer(config_->keys("zed", body, out), status);
    EXPECT_EQ(out.dump().find(kCanary), std::string::npos);
    return out;
  }
  json skill(const std::string& agent, const std::string& name, int status = 200) {
    ozmd::agent::SkillRow row;
    // After a refusal the row may hold nothing useful, so the 404 cases ignore the returned
    // object.
    answer(config_->skill(agent, name, ctx_, row), status);
    return {{"name", row.name}, {"content", row.content}, {"editable", row.editable}};
  }

  // Members are destroyed in reverse order, so the settings go before the vault and database they
  // use, and the folder goes after all of them.
  testing_support::TempDir tmp_;
  std::unique_ptr<ozmd::Db> db_;
  std::unique_ptr<ozmd::KeyVault> vault_;
  std::unique_ptr<ozmd::agent::Settings> config_;
  ozmd::agent::ConfigContext ctx_;
};

TEST_F(Config, TheDocumentHasEveryMemberTheClientReads) {
  json doc = settings();
  for (const char* k :
       {"version", "config", "providers", "active", "keys", "mcp", "skills", "tools"}) {
    EXPECT_TRUE(doc.contains(k)) << k;
  }
  EXPECT_EQ(doc["can_store_keys"], true);
  EXPECT_EQ(doc["config"]["max_steps"], 8);
  // No key has been stored yet, so no provider is active.
  EXPECT_EQ(doc["active"], json::array());
  EXPECT_EQ(doc["tools"], json({"remind", "shell"}));
  json openrouter = doc["providers"][0];
  EXPECT_EQ(openrouter["key_env"], "OPENROUTER_API_KEY");
  EXPECT_EQ(openrouter["has_key"], false);
  EXPECT_EQ(doc["skills"][0]["source"], "builtin");
}

TEST_F(Config, SettingsAreCheckedWholeAndMerged) {
  // 20 is the largest step count accepted; the refused bodies below try 0 and 21, just outside the
  // range.
  json saved = answer(config_->saveSettings("zed", {{"desk", true},
                                                    {"max_steps", 20},
                                                    {"suggestions", {"a", "b"}},
                                                    {"tools", {{"shell", false}}},
                                                    {"models", {{"openrouter", "x/y"}}}}));
  EXPECT_EQ(saved["config"]["desk"], true);
  EXPECT_EQ(saved["config"]["max_steps"], 20);
  // The context offers remind and shell; switching shell off leaves remind.
  EXPECT_EQ(saved["tools"], json({"remind"}));
  // Names only browser, to show that tools merge entry by entry: the earlier shell = false must
  // survive, and so must the model, which this body does not mention.
  answer(config_->saveSettings("zed", {{"tools", {{"browser", true}}}}));
  json doc = settings();
  EXPECT_EQ(doc["config"]["tools"], json({{"browser", true}, {"shell", false}}));
  EXPECT_EQ(doc["providers"][0]["model"], "x/y");
  EXPECT_EQ(settings("other")["config"]["desk"], false);  // nothing across agents

  json refused[] = {
      json::object(),
      {{"max_steps", 0}},
      {{"max_steps", 21}},
      {{"max_steps", "5"}},
      {{"browser_approve", "Auto"}},
      {{"desk", "yes"}},
      {{"owner", 3}},
      {{"suggestions", "a|b"}},
      {{"providers", {"nobody"}}},
      {{"tools", {{"shell", "off"}}}},
      {{"models", {{"openrouter", 1}}}},
      {{"colour", "red"}},
      {{"desk", false}, {"max_steps", 99}},  // one bad pair: nothing changes
  };
  for (const json& body : refused) {
    SCOPED_TRACE(body.dump().substr(0, 80));
    answer(config_->saveSettings("zed", body), 400);
  }
  // The last refused body carried a valid desk = false next to a bad max_steps, so true here
  // proves that the good half was not saved.
  EXPECT_EQ(settings()["config"]["desk"], true);
}

TEST_F(Config, KeysAreSealedAtRestAndNeverAnswered) {
  keys({{"set", {{"OPENROUTER_API_KEY", kCanary}}}});
  json doc = settings();
  // The document gives the key's name and that it is set, not its value.
  EXPECT_EQ(doc["keys"], json({{"OPENROUTER_API_KEY", true}}));
  EXPECT_EQ(doc["providers"][0]["has_key"], true);
  EXPECT_EQ(doc["providers"][0]["enabled"], true);
  // No settings were saved in this test, so storing the key is enough by itself to enable the
  // provider and make it active.
  EXPECT_EQ(doc["active"], json({"openrouter/openrouter/auto"}));
  EXPECT_EQ(settings("other")["keys"], json::object());

  std::string value;
  bool found = false;
  ASSERT_TRUE(config_->key("zed", "OPENROUTER_API_KEY", value, found));
  EXPECT_TRUE(found);
  // Compared inside EXPECT_TRUE so that a failure prints the expression and not the key, as
  // EXPECT_EQ would.
  EXPECT_TRUE(value == kCanary);
  ASSERT_TRUE(config_->key("other", "OPENROUTER_API_KEY", value, found));
  EXPECT_FALSE(found);

  // Nothing on disk holds the key in the clear; the key file is owner-only and the same
  // after a restart.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(slurp(entry.path()).find(kCanary), std::string::npos) << entry.path();
  }
  fs::path keyFile = tmp_.path() / ozmd::KeyVault::kKeyFile;
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // The vault must read the existing key file here. If it made a new key, the value sealed before
  // could not be opened.
  reopen();
  ASSERT_TRUE(config_->key("zed", "OPENROUTER_API_KEY", value, found));
  EXPECT_TRUE(found && value == kCanary);

  keys({{"unset", {"OPENROUTER_API_KEY"}}});
  EXPECT_EQ(settings()["keys"], json::object());

  // Covers bad names, empty, non-string and oversized values, wrong container types, and one name
  // both set and unset in the same body.
  json refused[] = {
      json::object(),
      {{"set", {{"lower_case", kCanary}}}},
      {{"set", {{"X", kCanary}}}},
      {{"set", {{"GOOD_KEY", ""}}}},
      {{"set", {{"GOOD_KEY", 5}}}},
      {{"set", {{"GOOD_KEY", std::string(9000, 'k')}}}},
      {{"set", json::array()}},
      {{"unset", "GOOD_KEY"}},
      {{"set", {{"GOOD_KEY", kCanary}}}, {"unset", {"GOOD_KEY"}}},
  };
  for (const json& body : refused) {
    SCOPED_TRACE(body.dump().substr(0, 80));
    keys(body, 400);
  }
  EXPECT_EQ(settings()["keys"], json::object());
}

TEST_F(Config, ASealedKeyOpensOnlyWhereItWasSealed) {
  std::string sealed, plain;
  // The context joins agent and key name with a newline; changing the agent part alone must be
  // enough to make unseal fail below.
  ASSERT_TRUE(vault_->seal("zed\nA_KEY", kCanary, sealed));
  EXPECT_EQ(sealed.find(kCanary), std::string::npos);
  EXPECT_TRUE(vault_->unseal("zed\nA_KEY", sealed, plain));
  EXPECT_EQ(plain == kCanary, true);
  EXPECT_FALSE(vault_->unseal("other\nA_KEY", sealed, plain));
  std::string tampered = sealed;
  // Flips a single bit: unseal has to notice any change and return false, not hand back altered
  // text.
  tampered[14] ^= 1;
  EXPECT_FALSE(vault_->unseal("zed\nA_KEY", tampered, plain));
  // Input too short to be a sealed value must be refused as well.
  EXPECT_FALSE(vault_->unseal("zed\nA_KEY", "short", plain));

  // A damaged key file is refused rather than replaced: the stored keys depend on it.
  std::ofstream(tmp_.path() / ozmd::KeyVault::kKeyFile, std::ios::trunc) << "short";
  std::string error;
  EXPECT_FALSE(ozmd::KeyVault::open(tmp_.path(), error));
  EXPECT_NE(error.find("damaged"), std::string::npos);
}

TEST_F(Config, SkillsAreStoredShownAndRemoved) {
  // The summary expected below comes from the description line of this header, without its quotes,
  // while the content is kept whole, header included.
  std::string content = "---\nname: weather\ndescription: \"Looks up the weather\"\n---\nUse it.";
  json doc = answer(config_->addSkill("zed", {{"name", "weather"}, {"content", content}}, ctx_));
  ASSERT_EQ(doc["skills"].size(), 2u);
  EXPECT_EQ(doc["skills"][1],
            json({{"name", "weather"}, {"summary", "Looks up the weather"}, {"source", "user"}}));
  json one = skill("zed", "weather");
  EXPECT_EQ(one, json({{"name", "weather"}, {"content", content}, {"editable", true}}));
  EXPECT_EQ(skill("zed", "zorbu")["editable"], false);
  // Another agent's skill is answered as not found, as if it did not exist.
  skill("other", "weather", 404);

  // Kept up to 16000 characters, counted as characters, not bytes.
  std::string big;
  // Each character takes 2 bytes, so this makes 34000 bytes. Cutting at 16000 characters leaves
  // 32000, where a cut at 16000 bytes would leave half the characters.
  for (int i = 0; i < 17000; ++i) big += "\xc3\xa9";  // é
  answer(config_->addSkill("zed", {{"name", "big"}, {"content", big}}, ctx_));
  std::string kept = skill("zed", "big")["content"];
  EXPECT_EQ(kept.size(), 32000u);

  // Besides malformed names and contents, the last body tries to take the name of a built-in
  // skill.
  json refused[] = {
      json::object(),
      {{"name", "Weather"}, {"content", "x"}},
      {{"name", "a/b"}, {"content", "x"}},
      {{"name", ""}, {"content", "x"}},
      {{"name", "w"}, {"content", 5}},
      {{"name", "w"}, {"content", "  "}},
      {{"name", "zorbu"}, {"content", "mine"}},
  };
  for (const json& body : refused) {
    SCOPED_TRACE(body.dump().substr(0, 80));
    answer(config_->addSkill("zed", body, ctx_), 400);
  }

  // A built-in skill exists but cannot be removed, hence 400; a name the agent does not have gives
  // 404, also on a second removal.
  answer(config_->removeSkill("zed", "zorbu", ctx_), 400);
  answer(config_->removeSkill("other", "weather", ctx_), 404);
  doc = answer(config_->removeSkill("zed", "weather", ctx_));
  EXPECT_EQ(doc["skills"].size(), 2u);  // zorbu and big
  answer(config_->removeSkill("zed", "weather", ctx_), 404);
}

}  // namespace
