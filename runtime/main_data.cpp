#include "main_data.hpp"

namespace ek {

MainData &MainData::getGlobal() {
    static MainData mainData;
    return mainData;
}

MainData::~MainData() {
    // Destroyed at process exit, after main. Modules still in the map go first, while they can
    // still log; then libeksdk lets go of the table, so later messages reach the console
    // instead of a destroyed callback.
    modules.clear();
    SDKLibInit(nullptr);
}

} // namespace ek
