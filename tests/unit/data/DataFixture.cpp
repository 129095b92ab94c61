#include "DataFixture.h"

namespace parlivo::test {

void DataTest::ResetAll() {
    data::UserData::ResetForTests();
    data::LocalData::ResetForTests();
    data::TextLookup::ResetForTests();
}

} // namespace parlivo::test
