#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "book/feed_records.hpp"
#include "feed/feed_channels.hpp"
#include "messages/l2_message.hpp"
#include "runtime/delivery.hpp"

namespace orvane {

// Only the exact text "bid" is the bid side; every other text, the empty one included,
// is the ask side.
BookSide book_side_from_text(std::string_view side);

// Sends the records of one relay message on their channels, waiting for room for each;
// meanwhile the caller does nothing else. The message's symbol is not looked at.
// ReceiverGone only when a depth, trade or volume record could not be delivered. A
// contract, status or LULD record without receiver is dropped quietly, and so are the
// rest of a snapshot once one of its rows finds no receiver. Logs nothing.
boost::asio::awaitable<runtime::Delivery> dispatch_message(L2Message message, FeedSenders& senders);

// Opens a connection's records, once it is subscribed and before its first message: the
// book is emptied in line with the depth records, so none of an earlier connection's rows
// outlives it and none of this one's is lost. ReceiverGone as for a depth record.
boost::asio::awaitable<runtime::Delivery> reset_book(FeedSenders& senders);

}  // namespace orvane
