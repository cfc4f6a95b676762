/*
 * Forwards the service tests' runtime directory and model helpers to their qv_test counterparts
 * and returns the results unchanged.
 */
#include "test_models.h"

#include "qv_test_model.h"

namespace svctest {

std::string runtimeDir() {
    return qv_test::npuRuntimeDir();
}
std::vector<uint8_t> addModel() {
    return qv_test::addModel();
}
std::vector<uint8_t> dynamicModel() {
    return qv_test::dynamicModel();
}
std::vector<uint8_t> otherTargetModel() {
    return qv_test::otherTargetModel();
}

}  // namespace svctest
