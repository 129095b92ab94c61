/*
 * Clears the data layer's process-wide state for tests by calling each class's own reset in turn;
 * nothing is reset directly here.
 */
#include "data/ResetForTests.h"

#include "data/LocalData.h"
#include "data/RecordData.h"
#include "data/SpeechChoices.h"
#include "data/TextLookup.h"
#include "data/UserData.h"
#include "data/UserProgress.h"

namespace parlivo::data {

void ResetAllForTests() {
    UserData::ResetForTests();
    SpeechChoices::ResetForTests();
    LocalData::ResetForTests();
    TextLookup::ResetForTests();
    RecordData::ResetForTests();
    GlobalUser::UserProgress::ResetForTests();
}

} // namespace parlivo::data
