/*
 * Resets the data layer, wall clock and device services together, so that no test inherits them
 * from another.
 */
#include "DataFixture.h"

#include "data/ResetForTests.h"
#include "platform/engine/DeviceServices.h"
#include "platform/text/DateTime.h"

namespace parlivo::test {

void DataTest::ResetAll() {
    data::ResetAllForTests();
    platform::text::WallClock::ResetForTests();
    platform::engine::DeviceServices::ResetForTests();
}

} // namespace parlivo::test
