// tcl_private.cpp: the three calls of Tcl's internal stubs table the package
// uses; part of `internal`.
//
// Tcl exports these to extensions through its internal stubs table (Itcl
// uses the first two), in every 8.6 and 9.0 release; this is the only file
// that includes tclInt.h, and nothing of Tcl's internal structures is read.
//  - TclGetNamespaceCommandTable, TclGetNamespaceChildTable: closing must
//    find the Python commands a Tcl library may have renamed or hidden
//    behind a redefined `info`, `namespace` or `apply`, so it asks no
//    script, and Tcl 8.6 has no public call that lists a namespace's
//    commands.  The tables are walked with the public hash-table calls.
//  - TclResetCancellation: Tcl_Eval (what tkinter's eval runs) leaves a
//    cancelled interpreter's cancellation flags set once the script has
//    unwound, so that its next evaluation would fail at once.
#include "internal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <tclInt.h>
#pragma GCC diagnostic pop

namespace tcl_private {

std::vector<Tcl_Command> all_commands(Tcl_Interp *interp) {
    std::vector<Tcl_Command> out;
    std::vector<Tcl_Namespace *> todo{Tcl_GetGlobalNamespace(interp)};
    // The namespace tree is finite and nothing runs while it is walked.
    while (!todo.empty()) {
        Tcl_Namespace *ns = todo.back();
        todo.pop_back();
        Tcl_HashSearch search;
        Tcl_HashTable *cmds = TclGetNamespaceCommandTable(ns);
        for (Tcl_HashEntry *e = cmds ? Tcl_FirstHashEntry(cmds, &search) : nullptr; e;
             e = Tcl_NextHashEntry(&search))
            out.push_back((Tcl_Command)Tcl_GetHashValue(e));
        Tcl_HashTable *children = TclGetNamespaceChildTable(ns);
        for (Tcl_HashEntry *e = children ? Tcl_FirstHashEntry(children, &search) : nullptr; e;
             e = Tcl_NextHashEntry(&search))
            todo.push_back((Tcl_Namespace *)Tcl_GetHashValue(e));
    }
    return out;
}

void reset_cancellation(Tcl_Interp *interp) {
    TclResetCancellation(interp, 1);
}

} // namespace tcl_private
