#pragma once
// What an exchange does alike on both protocols, whatever its connection's type.
#include "pep/http/http_types.h"
#include "pep/limits/reply_budget.h"

#include <boost/asio/post.hpp>

#include <functional>
#include <memory>

namespace qv::pep {

namespace asio = boost::asio;

// What an exchange does alike on both protocols: work posted to its connection's loop, and its
// reply's bytes in the connection's reply budget.
template <class Conn>
class ConnectionExchange : public Exchange {
 public:
  void post(std::function<void()> f) override { asio::post(conn_->loop(), std::move(f)); }
  std::shared_ptr<ReplyBudget> reply_budget() const override { return conn_->reply_budget(); }

 protected:
  explicit ConnectionExchange(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Conn> conn_;
};

}  // namespace qv::pep
