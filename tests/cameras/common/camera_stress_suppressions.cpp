// ThreadSanitizer's suppressions for the camera modules' stress programs. A module's group listeners run while their
// group node's lock is held (and may write the module node, the group's parent), while removing a module node takes
// its children's locks after its own. A module removes its listeners before its node can go, so the two never run at
// once; the lock-order graph, which keeps every order ever seen, would still call it a cycle.

extern "C" const char *__tsan_default_suppressions() {
    return "deadlock:clearSubTree\n";
}
