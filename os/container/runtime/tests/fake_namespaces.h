/* fake_namespaces.h - what the namespace fakes (fake_namespaces.cpp) tell a test. */
#ifndef QMC_TEST_FAKE_NAMESPACES_H
#define QMC_TEST_FAKE_NAMESPACES_H

namespace qmctest {

/* Namespaces the fakes made that were not deleted since. */
int fakeNamespacesLive();

} // namespace qmctest

#endif /* QMC_TEST_FAKE_NAMESPACES_H */
