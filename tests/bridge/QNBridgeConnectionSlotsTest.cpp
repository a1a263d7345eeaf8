// The bound on relayed calls that wait for the GUI application at once on one
// endpoint: the rule as a table, and the keeper's places as connections of
// several accounts take and give them up.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "QNBridgeConnectionSlots.h"

namespace {

using Slots = QNBridgeConnectionSlots;

TEST(QNBridgeConnectionSlotsGUIWaits, KeepAQuarterOfTheSlotsAndHalfPerAccount) {
  struct Case {
    size_t capacity;
    size_t inAll;
    size_t perAccount;
  };
  const Case cases[] = {
      {128, 96, 64},
      {8, 6, 4},
      {4, 3, 2},
      // Too small to keep any: still one call may wait.
      {1, 1, 1},
  };
  for (const Case& c : cases) {
    const Slots::GUIWaitBound bound = Slots::guiWaitBound(c.capacity);
    EXPECT_EQ(bound.inAll, c.inAll) << c.capacity;
    EXPECT_EQ(bound.perAccount, c.perAccount) << c.capacity;
  }
}

TEST(QNBridgeConnectionSlotsGUIWaits, LetsACallWaitOnlyBelowBothBounds) {
  const Slots::GUIWaitBound bound = Slots::guiWaitBound(128);
  struct Case {
    size_t inAll;
    size_t ofAccount;
    bool mayWait;
  };
  const Case cases[] = {
      {0, 0, true},    {63, 63, true},  {64, 64, false},  // the account holds half the slots
      {95, 0, true},                                      // another account, the last place in all
      {95, 63, true},  {96, 0, false},  // the quarter kept for calls that need no GUI
      {96, 10, false}, {200, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Slots::mayWaitForGUI(bound, c.inAll, c.ofAccount), c.mayWait)
        << c.inAll << " in all, " << c.ofAccount << " of the account";
  }
}

// An endpoint of 8 slots: 6 places in all, 4 per account.
TEST(QNBridgeConnectionSlotsGUIWaits, CountsPlacesPerAccountAndGivesThemBack) {
  const auto keeper = Slots::withCapacity(8);
  int fd = 100;
  const auto admit = [&](std::optional<uint32_t> account) {
    auto slot = keeper->admit(fd++, account);
    EXPECT_NE(slot, nullptr);
    return slot;
  };
  std::vector<std::shared_ptr<Slots::Slot>> mine;
  for (int i = 0; i < 5; ++i) mine.push_back(admit(1000));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(keeper->beginGUIWait(*mine[i])) << i;
  EXPECT_FALSE(keeper->beginGUIWait(*mine[4])) << "a fifth of one account";
  // A call that holds its place asks again (its launch wait, then its answer).
  EXPECT_TRUE(keeper->beginGUIWait(*mine[0]));
  EXPECT_EQ(keeper->guiWaitCount(), 4);

  const auto other = admit(4242);
  const auto unknown = admit(std::nullopt);
  const auto third = admit(4243);
  EXPECT_TRUE(keeper->beginGUIWait(*other));
  EXPECT_TRUE(keeper->beginGUIWait(*unknown));
  EXPECT_FALSE(keeper->beginGUIWait(*third)) << "all six places taken";
  EXPECT_EQ(keeper->guiWaitCount(), 6);

  // A place given up, twice, frees one; so does a connection that ends
  // while its call holds one.
  keeper->endGUIWait(*mine[1]);
  keeper->endGUIWait(*mine[1]);
  EXPECT_EQ(keeper->guiWaitCount(), 5);
  EXPECT_TRUE(keeper->beginGUIWait(*mine[4])) << "the account is below its half again";
  EXPECT_FALSE(keeper->beginGUIWait(*third));
  keeper->release(other.get());
  EXPECT_EQ(keeper->guiWaitCount(), 5);
  EXPECT_TRUE(keeper->beginGUIWait(*third));
  mine[0].reset();
  EXPECT_EQ(keeper->guiWaitCount(), 5);
  EXPECT_TRUE(keeper->beginGUIWait(*mine[1]));
  const auto late = admit(1000);
  EXPECT_FALSE(keeper->beginGUIWait(*late)) << "the account's half is taken";
  keeper->endGUIWait(*mine[2]);
  EXPECT_TRUE(keeper->beginGUIWait(*late));
  EXPECT_EQ(keeper->guiWaitCount(), 6);
}

}  // namespace
