/*
 * Hands the runtime tests the library folders, sample models, expected outputs and file writing of
 * qv_test; each function passes its arguments straight on and returns the result unchanged, so a
 * change to a sample belongs in qv_test.
 */
#include "test_models.h"

#include "qv_test_model.h"

namespace rt_test {

std::string runtimeDir() {
    return qv_test::npuRuntimeDir();
}
std::string noInputShapeRuntimeDir() {
    return qv_test::noInputShapeRuntimeDir();
}
std::vector<uint8_t> fcModel() {
    return qv_test::fcModel();
}
std::vector<float> fcExpected(const std::vector<float>& x) {
    return qv_test::fcExpected(x);
}
std::vector<uint8_t> dynamicModel() {
    return qv_test::dynamicModel();
}
std::vector<uint8_t> otherTargetModel() {
    return qv_test::otherTargetModel();
}
std::vector<uint8_t> multiModel() {
    return qv_test::multiModel();
}
std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return qv_test::writeFile(path, bytes);
}

}  // namespace rt_test
