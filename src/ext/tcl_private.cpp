// tcl_private.cpp: the three calls of Tcl's internal stubs table the package
// uses, and the one field of Tcl's interpreter structure it reads; part of
// `internal`.
//
// Tcl exports these calls to extensions through its internal stubs table
// (Itcl uses the first two), in every 8.6 and 9.0 release; this is the only
// file that includes tclInt.h.
//  - TclGetNamespaceCommandTable, TclGetNamespaceChildTable: closing must
//    find the Python commands a Tcl library may have renamed or hidden
//    behind a redefined `info`, `namespace` or `apply`, so it asks no
//    script, and Tcl 8.6 has no public call that lists a namespace's
//    commands.  The tables are walked with the public hash-table calls.
//  - Interp.assocData, the table behind Tcl_GetAssocData, walked with the
//    public hash-table calls: Tcl_CallWhenDeleted names its entries
//    itself, and loading TclX needs to find those TclX made (see
//    internal_tclx.cpp); there is no public call that lists them.
//  - TclResetCancellation: Tcl_Eval (what tkinter's eval runs) leaves a
//    cancelled interpreter's cancellation flags set once the script has
//    unwound, so that its next evaluation would fail at once.
#include "internal.h"

#include <cstring>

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

std::vector<std::string> unnamed_delete_callbacks(Tcl_Interp *interp) {
    // The name Tcl_CallWhenDeleted gives each entry, followed by a number.
    static const char prefix[] = "Assoc Data Key #";
    std::vector<std::string> keys;
    Tcl_HashTable *table = ((Interp *)interp)->assocData;
    Tcl_HashSearch search;
    for (Tcl_HashEntry *e = table ? Tcl_FirstHashEntry(table, &search) : nullptr; e;
         e = Tcl_NextHashEntry(&search)) {
        const char *key = e->key.string; // a table of string keys
        if (std::strncmp(key, prefix, sizeof prefix - 1) == 0)
            keys.emplace_back(key);
    }
    return keys;
}

void reset_cancellation(Tcl_Interp *interp) {
    TclResetCancellation(interp, 1);
}

} // namespace tcl_private
