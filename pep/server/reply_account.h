#pragma once
// One connection's reply bytes in its server's reply budget, on either protocol: what it holds
// for its client (its lease), its place among the budget's holders, its waits for the budget's
// room, and the timer by which its stalled replies are looked at again under pressure.
#include "pep/limits/progress.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/server_clock.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace qv::pep {

class ReplyAccount final : public ReplyHolder {
 public:
  // `owner` is the connection: its shed_stalled and budget_room run on `loop` while the life
  // given to attach holds. The budget reaches the loop through `handle`, which the server
  // closes before the loop goes.
  ReplyAccount(std::shared_ptr<ReplyBudget> budget, ReplyHolder& owner,
               boost::asio::io_context& loop, std::shared_ptr<LoopHandle> handle)
      : lease_(std::move(budget)), owner_(owner), loop_(loop), handle_(std::move(handle)) {}
  ~ReplyAccount() override;
  ReplyAccount(const ReplyAccount&) = delete;
  ReplyAccount& operator=(const ReplyAccount&) = delete;

  // Before the first take: what keeps the owner alive for the budget's calls.
  void attach(std::weak_ptr<void> life) { life_ = std::move(life); }

  ReplyBudget& budget() const { return lease_.budget(); }
  // Reply bytes the connection holds that its client has not taken.
  size_t bytes() const { return lease_.bytes(); }
  void take(size_t n);
  // Taken by the client.
  void give(size_t n) { lease_.give(n); }
  // Let go of unread (a reply ended, the connection closed): given back to the system too.
  void drop(size_t n);

  // Whether one of the connection's replies, `pending` bytes ahead of its client, reads on.
  // Stopped by the budget, the connection waits for room.
  ReplyRoom read_on(size_t pending) {
    const ReplyRoom room = budget().room(pending, bytes());
    if (room == ReplyRoom::Budget) wait();
    return room;
  }

  // A reply is stopped by the budget: the owner hears of room once (budget_room), and meanwhile
  // the holders of stalled replies are asked again every second.
  void wait();

  // At the start of the owner's shed_stalled: whether its stalled replies are to be looked at
  // now, the budget being pressed or full. A later shed() arms the timer afresh.
  bool shedding();
  // When a reply whose client's takings `taken` records counts as stalled.
  static ServerClock::time_point stall_due(const Progress& taken) {
    return taken.since(kStallBytes) + kStallWindow;
  }
  // The end of the owner's shed_stalled: it ended `replies` holding `bytes`; the next of its
  // replies stalls at `next` (max: none).
  void shed(size_t replies, size_t bytes, ServerClock::time_point next);
  // The owner has closed: the account leaves the budget, and calls the owner no more.
  void stop();

 private:
  // Apart from the budget until its first bytes or wait; among the budget's holders, which are
  // asked to shed under pressure; among them and waiting for room, which it hears of once;
  // stopped, out of the budget for good.
  enum class Standing { Apart, Holding, Waiting, Stopped };

  void shed_stalled() override;
  void budget_room() override;
  void arm(ServerClock::time_point at);
  void enlist();
  bool enlisted() const { return standing_ == Standing::Holding || standing_ == Standing::Waiting; }

  ReplyLease lease_;
  ReplyHolder& owner_;
  boost::asio::io_context& loop_;
  std::shared_ptr<LoopHandle> handle_;
  std::weak_ptr<void> life_;
  Standing standing_ = Standing::Apart;
  std::unique_ptr<ServerTimer> timer_;               // made once a reply has had to wait
  std::optional<ServerClock::time_point> armed_at_;  // set while the timer waits
};

}  // namespace qv::pep
