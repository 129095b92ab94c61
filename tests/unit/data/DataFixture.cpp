#include "DataFixture.h"

#include "data/RecordData.h"
#include "data/UserProgress.h"
#include "platform/engine/DeviceServices.h"
#include "platform/text/DateTime.h"

namespace parlivo::test {

void DataTest::ResetAll() {
    data::UserData::ResetForTests();
    data::LocalData::ResetForTests();
    data::TextLookup::ResetForTests();
    data::RecordData::ResetForTests();
    data::GlobalUser::UserProgress::ResetForTests();
    platform::text::WallClock::ResetForTests();
    platform::engine::DeviceServices::ResetForTests();
}

} // namespace parlivo::test
