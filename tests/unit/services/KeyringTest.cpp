// The sign-in token in a real Secret Service. The CTest entry unit_services_keyring runs
// these under a private session bus with its own unlocked keyring and sets
// PARLIVO_REQUIRE_KEYRING; elsewhere they are skipped when no keyring runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/GameManager.h"
#include "services/HttpUtils.h"
#include "services/TokenKeyring.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using services::TokenKeyring;

// Returns null when there is no keyring, and the tests skip in their own bodies because GTEST_SKIP
// only leaves the function it stands in. With the variable set, a non-fatal failure is recorded
// first, so that run cannot pass by skipping.
TokenKeyring* RealKeyring() {
    auto* keyring = TokenKeyring::Current();
    if (!keyring && std::getenv("PARLIVO_REQUIRE_KEYRING")) ADD_FAILURE() << "no Secret Service found";
    return keyring;
}

TEST(Keyring, StoresLoadsAndClearsATokenPerProfile) {
    auto* keyring = RealKeyring();
    if (!keyring) GTEST_SKIP() << "no Secret Service on this machine";
    // Both profiles are stored before either is read. If entries were not kept apart by profile,
    // token-b would replace token-a and the first Load would show it.
    ASSERT_TRUE(keyring->Save("/profiles/a", "token-a"));
    ASSERT_TRUE(keyring->Save("/profiles/b", "token-b"));
    EXPECT_EQ(keyring->Load("/profiles/a"), "token-a");
    EXPECT_EQ(keyring->Load("/profiles/b"), "token-b");
    keyring->Clear("/profiles/a");
    EXPECT_FALSE(keyring->Load("/profiles/a"));
    EXPECT_EQ(keyring->Load("/profiles/b"), "token-b");
    keyring->Clear("/profiles/b");
}

TEST(Keyring, StoredSignInKeepsItsTokenInTheKeyring) {
    auto* keyring = RealKeyring();
    if (!keyring) GTEST_SKIP() << "no Secret Service on this machine";
    PlayerFixture f;
    auto& game = app::GameManager::Instance();
    game.ResetSignInForTests();
    services::LoginRsp login;
    login.token_type = "Bearer";
    login.access_token = "secret-access-token";
    login.user = services::User{};
    login.user->user_id = "u-keyring";
    game.OnLoginSuccess(login);
    auto stored = f.Profile().Settings().GetString(app::GameManager::LoginDataKey, "");
    // The default "" would pass this check too, so the user id is looked for next to show that a
    // sign-in was really written.
    EXPECT_EQ(stored.find("secret-access-token"), std::string::npos) << stored;
    EXPECT_NE(stored.find("u-keyring"), std::string::npos);
    auto cached = game.GetCachedLoginData();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->access_token, "secret-access-token");
    // The manager, the static login data and the keyring entry outlive the fixture, so each is
    // cleared here. The entry is keyed by the profile folder, which is read while f still exists.
    game.ResetSignInForTests();
    services::HttpUtils::SetLoginData(std::nullopt);
    keyring->Clear(f.Profile().Dir().string());
}

} // namespace
} // namespace parlivo::test
