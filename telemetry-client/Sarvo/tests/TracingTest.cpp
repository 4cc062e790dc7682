/*
 * Exercises request tracing in a process without a plugin registry. The first test shows that
 * lookups, capture and scopes then yield null or invalid results and leave the active stack empty.
 * The second builds contexts by hand, which works without a registry, and checks the rules for
 * activating, deactivating and closing them.
 */
#include <gtest/gtest.h>

#include "Quiplets/Quiplets.h"
#include "Zalfe/RequestContexts.h"

using namespace Zalfe;

TEST(Tracing, DisabledWithoutRegistry) {
  // No plugin registry lives in this process: every socket answers "no plugin".
  EXPECT_EQ(Quiplets::QuipletsGetDataForSocket(Quiplets::QVZalfeEnabledSocket), nullptr);
  EXPECT_EQ(Quiplets::QuipletsGetFunctionPtrFromID(5, 0), nullptr);
  EXPECT_FALSE(Callbacks::isZalfeEnabled());
  EXPECT_EQ(RequestContextTypeResolver::resolveName("sarvo_native"), 0u);
  auto c = RequestContexts::capturePoint("x", 0);
  EXPECT_FALSE(c.isValid());
  Scope s(c, 0, true);
  EXPECT_FALSE(s.context().isValid());
  EXPECT_EQ(ActiveContexts::depth(), 0u);
}

TEST(Tracing, StackRules) {
  // The sequence id sits in the upper 32 bits: 7 << 32 | 1 is what makes the child below report
  // parent sequence 7.
  RequestContext root("r", (std::uint64_t(7) << 32) | 1, std::uint64_t(0xffffffffu) << 32, 0, 0, {}, {});
  ASSERT_TRUE(root.isValid());
  RequestContext placeholder("p", std::uint64_t(0xffffffffu) << 32, 0, kFlagPlaceholder, 0, {}, {});
  EXPECT_TRUE(placeholder.isValid());
  RequestContext other("o", (std::uint64_t(8) << 32) | 1, 0, 0, 0, {}, {});
  ActiveContexts::activate(root);
  // A context that is not the active one is refused, and the stack keeps its depth of 1.
  EXPECT_FALSE(ActiveContexts::deactivate(other));
  EXPECT_EQ(ActiveContexts::depth(), 1u);
  RequestContext reused = root;
  reused.flags |= kFlagReused;
  // Closing a context marked as reused must leave the activation of the original in place.
  RequestContexts::close(reused);
  EXPECT_EQ(ActiveContexts::depth(), 1u);
  EXPECT_TRUE(ActiveContexts::deactivate(root));
  EXPECT_EQ(ActiveContexts::depth(), 0u);
  // These exact values hold only while nothing has drawn from the same sequence before.
  EXPECT_EQ(SequenceGenerator::nextId(), 0);
  EXPECT_EQ(SequenceGenerator::nextId(), 1);
  RequestContext child(root, "c", 3, 4, 0, 0, {});
  EXPECT_EQ(child.token.parentSequenceId, 7);
  // The values are compared as pointers, so equal strings in separate allocations make the maps
  // unequal.
  Props a{{"k", std::make_shared<std::string>("v")}}, b{{"k", std::make_shared<std::string>("v")}};
  EXPECT_NE(a, b);
}
