/*
 * Checks the stored catalog, server list and profiles by saving JSON text, loading it again and
 * comparing, with each test working in a temporary directory of its own. Some tests also open the
 * database directly, either to see what was really written or to damage it. Profile calls take a
 * vault: its key must be present, and its seed loader supplies the per-identity secret under which
 * extAttrs is sealed. Saves and loads within one test must therefore use the same fixture seed.
 */
#include "app/local_store/catalog_db.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/temp_dir.hpp"
#include "base/encoding.hpp"

namespace app::local_store {
namespace {

using nlohmann::ordered_json;

const std::string kOwner = std::string(64, 'a');
const std::string kStranger = std::string(64, 'b');

class CatalogDbTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return tmp_.path(); }

  ordered_json kind_of(const std::string& user, const char* kind) {
    auto text = load_catalog(dir(), user);
    EXPECT_TRUE(text) << text.error().message;
    return ordered_json::parse(*text)[kind];
  }

  // A vault that knows one identity.
  ProfileVault unlocked_vault() {
    ProfileVault v;
    v.vault_key = crypto::SecretKey::random();
    // The lambda holds the fixture pointer, so a vault and its copies must not outlive the test.
    // Ids other than kOwner fail here, which lets tests tell whether a seed was needed.
    v.load_identity_seed = [this](const crypto::SecretKey&,
                                  const std::string& id) -> base::Result<crypto::SecretKey> {
      if (id == kOwner) return owner_seed_;
      return base::fail("用户身份不存在（可能已删除）");
    };
    return v;
  }

  crypto::SecretKey owner_seed_ = crypto::SecretKey::random();
  local_store_test::TempDir tmp_;
};

TEST_F(CatalogDbTest, FreshLoadAnswersAllKinds) {
  EXPECT_EQ(*load_catalog(dir(), "ab12"),
            R"({"directory":[],"added":[],"groups":[],"channels":[],"cards":[]})");
  EXPECT_EQ(*load_servers(dir()), "[]");
}

TEST_F(CatalogDbTest, SaveRoundTripWithSkippedItems) {
  const std::string big(300000, 'x');
  // Only three of these nine survive. The entry without an id, the numeric id, the id with a
  // space, the 129-character id and the 300000-byte item are left out without failing the save;
  // the second x replaces the first.
  ordered_json items = ordered_json::array({
      {{"id", "x"}, {"n", 1}},
      {{"name", "no id"}},
      {{"id", "ABCDEF"}},
      {{"id", "Node A"}},
      {{"id", std::string(129, 'a')}},
      {{"id", 7}},
      {{"id", "big"}, {"blob", big}},
      {{"id", "Node-A"}},
      {{"id", "x"}, {"n", 2}},
  });
  // The user is given with spaces and capitals but read back as ab12, so both sides must normalise
  // it alike.
  ASSERT_TRUE(save_catalog(dir(), " AB12 ", "groups", items.dump()));
  EXPECT_EQ(kind_of("ab12", "groups"),
            ordered_json::parse(R"([{"id":"ABCDEF"},{"id":"Node-A"},{"id":"x","n":2}])"));
  EXPECT_EQ(kind_of("ab12", "cards"), ordered_json::array());
  EXPECT_EQ(kind_of("cd", "groups"), ordered_json::array());
  {
    auto db = open_catalog_db(dir());
    // ord is the position in the input, skipped items included: ABCDEF sits at 2, Node-A at 7 and
    // the later x at 8. The hex-like id is keyed in lower case while its body keeps ABCDEF; Node-A
    // keeps its case.
    auto stmt = db->prepare("SELECT id, ord FROM record ORDER BY ord");
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (*stmt->step()) rows.emplace_back(stmt->column_text(0), stmt->column_int64(1));
    EXPECT_EQ(rows,
              (std::vector<std::pair<std::string, std::int64_t>>{{"abcdef", 2}, {"Node-A", 7}, {"x", 8}}));
  }
  // A save replaces the whole kind, so an empty array clears it.
  ASSERT_TRUE(save_catalog(dir(), "ab12", "groups", "[]"));
  EXPECT_EQ(kind_of("ab12", "groups"), ordered_json::array());
}

TEST_F(CatalogDbTest, SaveChecksInOrder) {
  struct Case {
    std::string user, kind, data, error;
  };
  // The first row is wrong in user, kind and JSON as well, so its answer proves the size is
  // checked first. Kinds are matched exactly, without trimming or case folding.
  const std::vector<Case> cases = {
      {"zz", "Groups", std::string(kMaxCatalogSaveBytes + 1, ' '), "too_large"},
      {"zz", "groups", "[]", "bad_user"},
      {"ab", "Groups", "[]", "bad_kind"},
      {"ab", " groups", "[]", "bad_kind"},
      {"ab", "groups", "{}", "bad_json"},
      {"ab", "groups", "[", "bad_json"},
  };
  for (const auto& c : cases) {
    auto r = save_catalog(dir(), c.user, c.kind, c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(CatalogDbTest, ItemCeilings) {
  ordered_json items = ordered_json::array();
  // Ids run from i0 to i8000. With 8000 kept and i7999 last, it is the tail that is cut.
  for (int i = 0; i < 8001; ++i) items.push_back({{"id", "i" + std::to_string(i)}});
  ASSERT_TRUE(save_catalog(dir(), "ab", "directory", items.dump()));
  auto stored = kind_of("ab", "directory");
  EXPECT_EQ(stored.size(), 8000u);
  EXPECT_EQ(stored.back()["id"], "i7999");

  ordered_json servers = ordered_json::array();
  // Ids count down from s59, so finding s59 in front shows that input order is kept rather than
  // sorted by id.
  for (int i = 0; i < 60; ++i) servers.push_back({{"id", "s" + std::to_string(59 - i)}});
  ASSERT_TRUE(save_servers(dir(), servers.dump()));
  auto loaded = ordered_json::parse(*load_servers(dir()));
  ASSERT_EQ(loaded.size(), 50u);
  EXPECT_EQ(loaded.front()["id"], "s59");
  EXPECT_EQ(save_servers(dir(), std::string(kMaxServerSaveBytes + 1, ' ')).error().message, "too_large");
  EXPECT_EQ(save_servers(dir(), "{}").error().message, "bad_json");
}

TEST_F(CatalogDbTest, ProfileExtAttrsAreSealedAtRest) {
  const auto vault = unlocked_vault();
  const ordered_json attrs = ordered_json::parse(R"([{"key":"k","value":"秘密","note":""}])");
  // A caller may not supply the sealed member itself: its extAttrsEnc must be replaced by the one
  // made from extAttrs.
  ordered_json profile = {{"displayName", "Me"}, {"extAttrs", attrs}, {"extAttrsEnc", "caller's"}};
  ASSERT_TRUE(save_profile(dir(), " " + kOwner + " ", profile.dump(), vault));
  {
    auto db = open_catalog_db(dir());
    auto stmt = db->prepare("SELECT body FROM profile");
    ASSERT_TRUE(*stmt->step());
    const auto stored = ordered_json::parse(stmt->column_text(0));
    EXPECT_FALSE(stored.contains("extAttrs"));
    EXPECT_NE(stored["extAttrsEnc"], "caller's");
    EXPECT_EQ(std::string(stmt->column_text(0)).find("秘密"), std::string::npos);
  }
  auto loaded = ordered_json::parse(*load_profiles(dir(), vault));
  // Loading puts extAttrs back and hides extAttrsEnc, under the trimmed id.
  EXPECT_EQ(loaded[kOwner], ordered_json({{"displayName", "Me"}, {"extAttrs", attrs}}));
}

TEST_F(CatalogDbTest, ProfileSaveCases) {
  const auto vault = unlocked_vault();
  ProfileVault locked = vault;
  locked.vault_key.reset();
  struct Case {
    std::string id, data;
    const ProfileVault* vault;
    std::string error;
  };
  // The first two rows are wrong in several ways and fix the order: size, then id, then the lock.
  // A locked vault refuses even an empty profile.
  const std::vector<Case> cases = {
      {"zz", std::string(kMaxProfileSaveBytes + 1, ' '), &locked, "too_large"},
      {"zz", "{}", &locked, "bad_user"},
      {kOwner, "{}", &locked, "未解锁，请先输入主口令"},
      {kOwner, "{", &vault, "bad_json"},
      {kOwner, R"({"extAttrs":"x"})", &vault, "extAttrs 须为数组"},
      {kOwner, R"({"extAttrs":5})", &vault, "extAttrs 须为数组"},
      {kStranger, R"({"extAttrs":[1]})", &vault, "用户身份不存在（可能已删除）"},
  };
  for (const auto& c : cases) {
    auto r = save_profile(dir(), c.id, c.data, *c.vault);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(load_profiles(dir(), locked).error().message, "未解锁，请先输入主口令");

  // An empty list needs no seed, so an identity unknown to the vault can still be saved.
  ASSERT_TRUE(save_profile(dir(), kStranger, R"({"extAttrs":[],"a":1})", vault));
  ASSERT_TRUE(save_profile(dir(), "cc", R"([1,2])", vault));
  // A null extAttrs counts as absent, and the caller's extAttrsEnc is dropped here too, which
  // leaves an empty object.
  ASSERT_TRUE(save_profile(dir(), "dd", R"({"extAttrs":null,"extAttrsEnc":"zzz"})", vault));
  auto loaded = ordered_json::parse(*load_profiles(dir(), vault));
  EXPECT_EQ(loaded[kStranger], ordered_json({{"a", 1}}));
  EXPECT_EQ(loaded["cc"], ordered_json::parse("[1,2]"));
  EXPECT_EQ(loaded["dd"], ordered_json::object());
}

TEST_F(CatalogDbTest, DamagedExtAttrsAreDroppedNotFatal) {
  const auto vault = unlocked_vault();
  ASSERT_TRUE(save_profile(dir(), kOwner, R"({"n":1,"extAttrs":[1]})", vault));
  ASSERT_TRUE(save_profile(dir(), "ee", R"({"n":2})", vault));
  {
    auto db = open_catalog_db(dir());
    // The damage is done in SQL because save_profile would discard an extAttrsEnc passed to it.
    ASSERT_TRUE(
        db->exec("UPDATE profile SET body=json_set(body,'$.extAttrsEnc','AAAA') WHERE id='" + kOwner + "'"));
  }
  auto loaded = ordered_json::parse(*load_profiles(dir(), vault));
  EXPECT_EQ(loaded[kOwner], ordered_json({{"n", 1}}));
  EXPECT_EQ(loaded["ee"], ordered_json({{"n", 2}}));
  // Sealed under another seed: also dropped.
  ProfileVault other = vault;
  other.load_identity_seed = [](const crypto::SecretKey&,
                                const std::string&) -> base::Result<crypto::SecretKey> {
    return crypto::SecretKey::random();
  };
  // Seals the attributes afresh, since the stored value was damaged above; otherwise the drop
  // below would say nothing about the seed.
  ASSERT_TRUE(save_profile(dir(), kOwner, R"({"n":1,"extAttrs":[1]})", vault));
  EXPECT_EQ(ordered_json::parse(*load_profiles(dir(), other))[kOwner], ordered_json({{"n", 1}}));
}

}  // namespace
}  // namespace app::local_store
