// Creating and changing served models and their sealed secrets through llm_model_upsert and
// llm_model_set_key.
#include "app/llm/model_upsert.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "app/llm/model_secrets.hpp"
#include "app/state/entity_id.hpp"
#include "app/vault/vault.hpp"
#include "base/encoding.hpp"
#include "share_rig.hpp"

namespace model_upsert_test {

using share_test::Answer;
using share_test::Json;
namespace fs = std::filesystem;

// Works on the real models directory under the fixture's core, so the tests can compare what a
// command answers with what it left on disk.
class ModelUpsertTest : public share_test::ShareTest {
 protected:
  fs::path models() const { return core->models_dir(); }
  // Sorted names of everything in the models directory, for comparing before and after a call.
  // Directory order is unspecified, hence the sort. Errors go into ec, so a directory that does
  // not exist yet gives an empty list instead of an exception.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(models(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ModelUpsertTest, NewModelGetsIdsSealedSeedAndStoredRecord) {
  // hasKey, online and pid are sent with values a new model cannot have yet; the checks below
  // expect the command to reset all three.
  const Json stored = create_model(
      {{"relayUrls", {"https://relay.example/"}}, {"hasKey", true}, {"online", true}, {"pid", 7}}, "");
  const std::string id = stored["localId"];
  const std::string entity = stored["entityId"];
  EXPECT_TRUE(app::llm::is_local_id(id));
  EXPECT_EQ(id, base::hex_encode(*base::hex_decode(id)));  // lower case
  ASSERT_EQ(entity.size(), 64u);
  EXPECT_EQ(stored["hasKey"], false);
  EXPECT_EQ(stored["online"], false);
  EXPECT_TRUE(stored["pid"].is_null());

  // Fills the real ids into the golden text, replacing 10 and 11 characters, the lengths of the
  // two markers. The stored file must then match byte for byte, layout included.
  std::string expected = share_test::golden("model_share.json");
  expected.replace(expected.find("@LOCAL_ID@"), 10, id);
  expected.replace(expected.find("@ENTITY_ID@"), 11, entity);
  EXPECT_EQ(share_test::read_text(models() / (id + ".json")), expected);

  const fs::path seed_file = models() / (id + ".seed.enc");
  EXPECT_EQ(fs::file_size(seed_file), 72u);
  auto seed = app::llm::load_model_seed(models(), vault_key, id);
  ASSERT_TRUE(seed) << seed.error().message;
  // Ties the sealed seed to the published identity: the public key derived from it is the entity
  // id.
  EXPECT_EQ(base::hex_encode(app::state::secret_to_public(*seed)), entity);
  // A random key stands for a different vault; opening the seed must fail with an error, not
  // return wrong bytes.
  auto other_vault = app::llm::load_model_seed(models(), crypto::SecretKey::random(), id);
  ASSERT_FALSE(other_vault);
  EXPECT_EQ(other_vault.error().message, "解密失败（口令错误或数据损坏）");

  // A second new model is another identity; a blank local id also makes a new model.
  const Json second = create_model({{"localId", "   "}}, "");
  EXPECT_NE(second["localId"], id);
  EXPECT_NE(second["entityId"], entity);
}

TEST_F(ModelUpsertTest, ExistingModelKeepsItsIdentityAndFillsTheName) {
  const Json stored = create_model({}, "");
  Json edit = stored;
  // A caller cannot change the identity: the forged entity id is dropped for the stored one, while
  // the blank display name is filled from the model name.
  edit["entityId"] = std::string(64, 'f');
  edit["displayName"] = "  ";
  edit["model"] = "qwen";
  const Answer updated = call("llm_model_upsert", {{"share", edit}});
  ASSERT_TRUE(updated.ok) << updated.error;
  EXPECT_EQ(updated.value["localId"], stored["localId"]);
  EXPECT_EQ(updated.value["entityId"], stored["entityId"]);
  EXPECT_EQ(updated.value["displayName"], "qwen");

  struct Case {
    std::string local_id;
    std::string model;
    std::string error;
  };
  // With the seed gone, an update of this model must be refused rather than given a new seed,
  // which would change its entity id.
  fs::remove(models() / (std::string(stored["localId"]) + ".seed.enc"));
  // The id with a trailing space is refused, not trimmed, although an id of nothing but blanks
  // counts as a new model. The last row is such a new model with a blank upstream name.
  const Case cases[] = {
      {stored["localId"], "m", "模型种子丢失，请删除后重建"},
      {"0123456789abcdef0123456789abcdef", "m", "No such file or directory (os error 2)"},
      {"../x", "m", "非法模型 ID"},
      {std::string(stored["localId"]) + " ", "m", "非法模型 ID"},
      {"", "  ", "须填写上游模型名（如 gpt-4o）"},
  };
  // Taken after the seed was removed, so any difference later comes from the refused calls.
  const auto before = files();
  for (const Case& c : cases) {
    Json share = stored;
    share["localId"] = c.local_id;
    share["model"] = c.model;
    const Answer refused = call("llm_model_upsert", {{"share", share}});
    EXPECT_FALSE(refused.ok) << c.local_id;
    EXPECT_EQ(refused.error, c.error) << c.local_id;
  }
  EXPECT_EQ(files(), before);
  // The id "../x" would put its record one level above the models directory, where files() does
  // not look.
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
}

TEST_F(ModelUpsertTest, KeyIsTrimmedSealedKeptAndRemovedByABlank) {
  const Json stored = create_model({}, "");
  const std::string id = stored["localId"];
  ASSERT_TRUE(call("llm_model_set_key", {{"localId", id}, {"apiKey", "  sk-secret \n"}}).ok);
  auto key = app::llm::load_model_api_key(models(), vault_key, id);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-secret");
  EXPECT_EQ(share_test::read_text(models() / (id + ".key.enc")).find("sk-secret"), std::string::npos);
  // Setting a key also rewrites the model's record, so its hasKey flag follows the key file in
  // both directions.
  EXPECT_EQ(Json::parse(share_test::read_text(models() / (id + ".json")))["hasKey"], true);
  // The next upsert keeps it.
  EXPECT_EQ(call("llm_model_upsert", {{"share", stored}}).value["hasKey"], true);

  ASSERT_TRUE(call("llm_model_set_key", {{"localId", id}, {"apiKey", " \t"}}).ok);
  EXPECT_FALSE(fs::exists(models() / (id + ".key.enc")));
  EXPECT_EQ(Json::parse(share_test::read_text(models() / (id + ".json")))["hasKey"], false);
  auto gone = app::llm::load_model_api_key(models(), vault_key, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "未配置 API Key");

  EXPECT_EQ(call("llm_model_set_key", {{"localId", "../../vault"}, {"apiKey", "k"}}).error, "非法模型 ID");
}

// Covers creating, updating and key removal. The model starts with a key, so the blank apiKey
// would have a file to delete if the lock were not checked first.
TEST_F(ModelUpsertTest, LockedVaultChangesNothing) {
  const Json stored = create_model({}, "sk-1");
  const auto before = files();
  const std::string record = share_test::read_text(models() / (std::string(stored["localId"]) + ".json"));
  core->state.vault_key.clear();
  Json fresh = stored;
  fresh["localId"] = "";
  // The braced list is built before the loop body runs, so all three calls have been made by the
  // first check.
  for (const Answer& a :
       {call("llm_model_upsert", {{"share", fresh}}), call("llm_model_upsert", {{"share", stored}}),
        call("llm_model_set_key", {{"localId", stored["localId"]}, {"apiKey", ""}})}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "未解锁，请先输入主口令");
  }
  // Compares names only; the record's content is checked separately below.
  EXPECT_EQ(files(), before);
  EXPECT_EQ(share_test::read_text(models() / (std::string(stored["localId"]) + ".json")), record);
}

TEST_F(ModelUpsertTest, NewModelWhoseRecordIsNotStoredLeavesNoSeed) {
  ASSERT_TRUE(std::filesystem::create_directories(models()));
  // Files may grow to 100 bytes: the 72-byte seed is written, the record is not.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. Ignoring it
  // before the limit is lowered turns the oversized write into an ordinary EFBIG error.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 100;
  // The limit holds for the whole process, so it is lifted again before any check runs, and no
  // early return may come between.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Answer failed =
      call("llm_model_upsert",
           {{"share", {{"localId", ""}, {"entityId", ""}, {"displayName", "A"}, {"model", "gpt-4o"}}}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(failed.error, "File too large (os error 27)");
  // The seed fits within the limit and is written before the record, so an empty directory means
  // it was removed again once the record failed.
  EXPECT_TRUE(files().empty());
}

// The share is decoded before the command's own checks, and the reader's message is passed on
// behind a prefix that names the argument and the command.
TEST_F(ModelUpsertTest, ShareThatDoesNotReadIsAnArgumentError) {
  const Answer refused =
      call("llm_model_upsert", {{"share", {{"localId", ""}, {"entityId", ""}, {"displayName", ""}}}});
  EXPECT_EQ(refused.error, "invalid args `share` for command `llm_model_upsert`: missing field `model`");
}

}  // namespace model_upsert_test
