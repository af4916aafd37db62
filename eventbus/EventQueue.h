// The queue of events waiting for the dispatch loop.
#ifndef DVRCORE_EVENTBUS_EVENTQUEUE_H
#define DVRCORE_EVENTBUS_EVENTQUEUE_H

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include "dvrcore/plugin.h"

// A double-ended queue of event records in blocks of 64 records: a queue
// that backs up costs little more than the records themselves, where a
// standard deque would spend a heap block on every two.
using EventRecordQueue =
    boost::container::deque<_EventParmsIn, void, boost::container::deque_options_t<boost::container::block_size<64>>>;

#endif  // DVRCORE_EVENTBUS_EVENTQUEUE_H
