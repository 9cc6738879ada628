/*
 * Checks the application context that the shell builds at start-up. Most expectations are exact
 * literals, so changing a configured value means changing the matching literal here. Two tests
 * read the shared context from test::context(), while the last builds its own through
 * create_context so that it can pass an empty icon. ASSERT checks guard the steps that would
 * otherwise read through a missing value.
 */
#include "hv/shell/context.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "embedded_context.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {

// The start-up message names the reason a context could not be built.
TEST(ShellContext, EachConstructionErrorHasItsOwnReason) {
  const std::string_view reasons[] = {describe_context_error(ContextError::bad_dev_url),
                                      describe_context_error(ContextError::bad_version),
                                      describe_context_error(ContextError::bad_permissions)};
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_FALSE(reasons[i].empty());
    EXPECT_NE(reasons[i], "unknown");
    // Comparing only with earlier entries covers each pair once: index 2 is checked against 0 and
    // 1, and index 0 against nothing.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(reasons[i], reasons[j]);
  }
}

TEST(ShellContext, IdentityPolicyAndPackage) {
  const AppContext& ctx = test::context();
  EXPECT_EQ(ctx.config.product_name, "Halvorium");
  EXPECT_EQ(ctx.config.identifier, "com.quorvel.halvorium");
  EXPECT_EQ(ctx.config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; frame-src 'none'; "
            "worker-src 'none'; media-src 'none'; manifest-src 'none'");
  EXPECT_TRUE(ctx.config.freeze_prototype);
  EXPECT_EQ(ctx.freeze_script(), "Object.freeze(Object.prototype)");
  EXPECT_EQ(ctx.config.capabilities, std::vector<std::string>{"main"});
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(
      ctx.config.bundle_icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.config.dev_url.scheme, "http");
  EXPECT_EQ(ctx.config.dev_url.port, 1420);

  EXPECT_EQ(ctx.package.name, "Halvorium");
  EXPECT_EQ(ctx.package.package_name, "halvorium");
  EXPECT_EQ(ctx.package.version.to_string(), "0.2.0-alpha.2");
  // A pre-release sorts below its release, and numeric parts compare in order, so alpha.2 lies
  // between alpha.1 and 0.2.0.
  EXPECT_LT(ctx.package.version, *parse_semver("0.2.0"));
  EXPECT_GT(ctx.package.version, *parse_semver("0.2.0-alpha.1"));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(ctx.package.description.rfind("Halvorium desktop application (", 0), 0u);

  ASSERT_TRUE(ctx.default_window_icon);
  const auto png = ctx.default_window_icon->png;
  ASSERT_GT(png.size(), 8u);
  // The hex escape ends at P, which is not a hex digit, so the literal is four bytes long.
  EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
}

TEST(ShellContext, UpdaterSettingsHoldTheThreeKeys) {
  const AppContext& ctx = test::context();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const std::string& pubkey = ctx.config.updater.pubkey;
  EXPECT_EQ(ctx.config.plugins.at("updater"),
            "{\"pubkey\":\"" + pubkey +
                "\",\"requireSignedVersion\":true,\"windows\":{\"installMode\":\"passive\"}}");
  // The key is the base64 text of a minisign public-key file: a comment line and the key line.
  ASSERT_EQ(pubkey.size(), 152u);
  // Base64 turns four characters into at most three bytes, so 152 characters yield no more than
  // 114 and the buffer cannot overflow; len holds the real count.
  std::vector<unsigned char> file(pubkey.size());
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(file.data(), file.size(), pubkey.data(), pubkey.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  const std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u);
  // Without a newline, npos + 1 wraps to 0, and the key line would then start with the comment
  // text and fail the RW check.
  const std::string key_line = text.substr(text.find('\n') + 1, 56);
  EXPECT_EQ(key_line.substr(0, 2), "RW") << "Ed25519 key line";
}

TEST(ShellContext, AnEmptyIconGivesNoDefaultIcon) {
  const auto ctx = create_context(generated::embedded_assets(), {});
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->default_window_icon);
  // A missing icon must not affect the allowed commands.
  EXPECT_EQ(ctx->authority.allowed.size(), test::kCommands.size());
}

}  // namespace
}  // namespace hv::shell
