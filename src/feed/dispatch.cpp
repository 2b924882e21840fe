/*
 * Turns each decoded relay message into the records the session consumes and sends them on the
 * feed channels, one awaited delivery at a time. Depth messages and snapshot rows both go through
 * row_update, which moves the exchange text out of the message. Trades, volume, contract info,
 * depth status and LULD bands each go to their own channel. reset_book puts a BookReset on the
 * same depth channel, so it stays in order with the updates around it.
 */
#include "feed/dispatch.hpp"

#include <utility>
#include <variant>

namespace orvane {

namespace {

using boost::asio::awaitable;
using runtime::deliver;
using runtime::Delivery;

// Records and results are named before they are sent or tested: scripts/check-coroutine-forms.

// Both depth messages and snapshot rows carry exchange, price, size and position through
// unchanged.
template <class Row>
DepthUpdate row_update(Row& row, BookOperation operation) {
  // The row's exchange text is moved out, so it must not be read from the row afterwards; the side
  // text is mapped through book_side_from_text.
  return DepthUpdate{
      .exchange = std::move(row.exchange),
      .price = row.price,
      .size = row.size,
      .position = row.position,
      .side = book_side_from_text(row.side),
      .operation = operation,
  };
}

// Bids first, then asks, each row on the side its own text names; no clearing first.
awaitable<void> send_snapshot(L2Message::Snapshot& snapshot, FeedSenders& senders) {
  for (auto* rows : {&snapshot.bids, &snapshot.asks}) {
    for (auto& entry : *rows) {
      DepthRecord update = row_update(entry, BookOperation::Insert);
      const Delivery delivery = co_await deliver(senders.depth_tx, std::move(update));
      // A missing receiver ends the snapshot without reporting it, because this coroutine returns
      // nothing and dispatch_message then reports Delivered.
      if (delivery == Delivery::ReceiverGone)
        co_return;
    }
  }
}

}  // namespace

BookSide book_side_from_text(std::string_view side) {
  return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

awaitable<Delivery> dispatch_message(L2Message message, FeedSenders& senders) {
  auto& value = message.value;
  if (auto* depth = std::get_if<L2Message::Depth>(&value)) {
    DepthRecord update = row_update(*depth, book_operation_from_code(depth->operation));
    // Depth, trade and volume hand back their delivery result; the kinds below ignore theirs and
    // fall through to Delivered.
    co_return co_await deliver(senders.depth_tx, std::move(update));
  }
  if (auto* trade = std::get_if<L2Message::Trade>(&value)) {
    TradeRecord record{
        .time = std::move(trade->time),
        .exchange = std::move(trade->exchange),
        .price = trade->price,
        .size = trade->size,
    };
    co_return co_await deliver(senders.trades_tx, std::move(record));
  }
  if (auto* volume = std::get_if<L2Message::RtVolume>(&value)) {
    const VolumeVwap pair{.total_volume = volume->total_volume, .vwap = volume->vwap};
    co_return co_await deliver(senders.volume_tx, pair);
  }
  if (auto* contract = std::get_if<L2Message::ContractInfo>(&value)) {
    std::optional<ContractInfo> info(ContractInfo{
        .long_name = std::move(contract->long_name),
        .industry = std::move(contract->industry),
        .category = std::move(contract->category),
    });
    co_await deliver(senders.contract_tx, std::move(info));
  } else if (auto* snapshot = std::get_if<L2Message::Snapshot>(&value)) {
    co_await send_snapshot(*snapshot, senders);
  } else if (auto* status = std::get_if<L2Message::DepthStatus>(&value)) {
    co_await deliver(senders.depth_status_tx, std::move(status->message));
  } else if (auto* luld = std::get_if<L2Message::Luld>(&value)) {
    const LuldBands bands{.limit_up = luld->limit_up, .limit_down = luld->limit_down};
    co_await deliver(senders.luld_tx, bands);
  }
  co_return Delivery::Delivered;
}

awaitable<Delivery> reset_book(FeedSenders& senders) {
  // The reset goes through depth_tx instead of acting on the book directly, so it lands between
  // the updates queued before and after it.
  DepthRecord reset = BookReset{};
  co_return co_await deliver(senders.depth_tx, std::move(reset));
}

}  // namespace orvane
