#!/usr/bin/env python3
"""The link-level names a set of public headers declares for a host.

clang reads the headers (its JSON syntax tree gives each declaration's
mangled name) and this prints, for the declarations that lie in the given
headers:

  required  every public or protected function, constructor, destructor and
            variable that the headers declare but do not define: a host that
            calls it needs it exported from the library
  allowed   those, the ones the headers define inline (a library may emit
            them), their constructor and destructor variants, and the vtable
            and type information of every class the headers define
  link-test a C++ host (stdout) that refers to every required name, so that
            it links and loads only when each one is exported
  table     both lists in one run: "required" or "allowed", the mangled
            name and the declaration, tab-separated (a required name is
            listed once, as required)

Private members are left out: a host cannot call them.

  header_symbols.py MODE --clang CLANG++ [-I DIR]... HEADER...
"""
import argparse
import json
import mmap
import os
import subprocess
import sys
import tempfile

FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl",
                  "CXXDestructorDecl", "CXXConversionDecl"}
RECORD_KINDS = {"CXXRecordDecl", "ClassTemplateSpecializationDecl"}


FILE_KEY = b'"file": "'
INCLUDED_FROM = b'"includedFrom": {'


def location_file(buf, at):
    """The path of a location's "file" key at `at`, or None for the file of an
    "includedFrom" (which is no location)."""
    if buf[max(0, at - 400):at].rstrip().endswith(INCLUDED_FROM):
        return None
    begin = at + len(FILE_KEY)
    return buf[begin:buf.find(b'"', begin)].decode()


def last_file(buf, begin, end):
    at = buf.rfind(FILE_KEY, begin, end)
    while at >= 0:
        f = location_file(buf, at)
        if f is not None:
            return f
        at = buf.rfind(FILE_KEY, begin, at)
    return None


def names_file_under(buf, begin, end, needle):
    at = buf.find(needle, begin, end)
    while at >= 0:
        if location_file(buf, at) is not None:
            return True
        at = buf.find(needle, at + 1, end)
    return False


def top_level_decls(clang, includes, headers):
    """Yields the dump and the range of each top-level declaration in it. The
    dump of a unit that includes the standard library, Boost and JSON for
    Modern C++ runs to a gigabyte, so it goes to a file that is mapped and
    cut at the top-level declarations (pretty-printed at four blanks); only
    the declarations that concern the headers are parsed."""
    with tempfile.TemporaryDirectory() as tmp:
        tu = os.path.join(tmp, "headers.cc")
        with open(tu, "w") as f:
            for h in headers:
                f.write('#include "%s"\n' % os.path.realpath(h))
        cmd = [clang, "-std=c++20", "-fsyntax-only", "-Xclang", "-ast-dump=json"]
        cmd += ["-I" + os.path.abspath(d) for d in includes] + [tu]
        dump = os.path.join(tmp, "dump.json")
        with open(dump, "wb") as out:
            if subprocess.run(cmd, stdout=out).returncode != 0:
                sys.exit("%s failed on the headers" % clang)
        with open(dump, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as buf:
            pos = 0
            while True:
                begin = buf.find(b"\n    {\n", pos)
                if begin < 0:
                    return
                end = buf.find(b"\n    }", begin)
                if end < 0:
                    sys.exit("the dump of %s ends inside a declaration" % clang)
                yield buf, begin, end + 6
                pos = end + 6


class Walker:
    """Walks the tree in the order clang wrote it: a location names its file
    only when it differs from the location written before it."""

    def __init__(self, headers):
        self.headers = {os.path.realpath(h) for h in headers}
        self.file = None
        self.required = {}   # mangled -> shown name
        self.allowed = {}
        self.classes = set()  # mangled class names (without _Z)

    def location(self, loc):
        if not isinstance(loc, dict):
            return self.file
        if "spellingLoc" in loc:
            self.location(loc["spellingLoc"])
            return self.location(loc.get("expansionLoc"))
        if "file" in loc:
            self.file = os.path.realpath(loc["file"])
        return self.file

    def scan(self, value):
        """Follows the locations inside a value that is no declaration list."""
        if isinstance(value, dict):
            if "offset" in value or "spellingLoc" in value:
                self.location(value)
                return
            for k, v in value.items():
                if k != "inner":
                    self.scan(v)
            for c in value.get("inner", []):
                self.scan(c)
        elif isinstance(value, list):
            for v in value:
                self.scan(v)

    def walk(self, node, collect, scope, access, member=False):
        kind = node.get("kind")
        file = self.location(node.get("loc"))
        self.location_range(node.get("range"))
        for k, v in node.items():
            if k not in ("loc", "range", "inner"):
                self.scan(v)
        in_file = collect and file in self.headers
        here = in_file and access != "private"
        inner = node.get("inner", [])

        if kind in FUNCTION_KINDS:
            # implicit members are public wherever the compiler puts them
            self.function(node, in_file if node.get("isImplicit") else here, scope)
            self.scan(inner)
            return
        if kind == "VarDecl":
            self.variable(node, here, scope, member)
            self.scan(inner)
            return
        if kind == "NamespaceDecl":
            named = "name" in node
            for c in inner:
                self.walk(c, collect and named, scope + [node.get("name", "")], "public")
            return
        if kind == "LinkageSpecDecl":
            for c in inner:
                self.walk(c, collect, scope, access)
            return
        if kind in RECORD_KINDS and not node.get("isImplicit"):
            name = node.get("name")
            inside = collect and access != "private" and name is not None
            if here and name and kind == "CXXRecordDecl" and node.get("completeDefinition"):
                self.classes.add(mangle_nested(scope + [name]))
            default = "public" if node.get("tagUsed") in ("struct", "union") else "private"
            for c in inner:
                if c.get("kind") == "AccessSpecDecl":
                    self.walk(c, False, scope, default)
                    default = c.get("access", default)
                    continue
                self.walk(c, inside, scope + [name or ""], default, True)
            return
        if kind == "ClassTemplateDecl":
            for c in inner:
                # the pattern is not code; its specializations are
                pattern = c.get("kind") == "CXXRecordDecl"
                self.walk(c, collect and not pattern, scope, access)
            return
        # function templates, friends, aliases and everything else: no names
        for c in inner:
            self.walk(c, False, scope, access)

    def location_range(self, rng):
        if isinstance(rng, dict):
            self.location(rng.get("begin"))
            self.location(rng.get("end"))

    def function(self, node, here, scope):
        mangled = node.get("mangledName")
        if not here or not mangled:
            return
        if node.get("kind") == "FunctionDecl" and node.get("storageClass") == "static":
            return  # internal linkage
        shown = "::".join([s for s in scope if s] + [node.get("name", "?")])
        shown += parameters(node.get("type", {}).get("qualType", ""))
        body = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
        defined = (body or node.get("inline") or node.get("constexpr")
                   or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted"))
        for variant in variants(mangled):
            self.allowed[variant] = shown
        if not defined and not node.get("pure") and not node.get("isImplicit"):
            self.required[mangled] = shown

    def variable(self, node, here, scope, member):
        mangled = node.get("mangledName")
        if not here or not mangled or node.get("constexpr") or node.get("inline"):
            return
        # a namespace-scope variable declared extern, or a static data member
        if node.get("storageClass") != ("static" if member else "extern"):
            return
        shown = "::".join([s for s in scope if s] + [node.get("name", "?")])
        self.allowed[mangled] = shown
        if "init" not in node:
            self.required[mangled] = shown


def parameters(qual_type):
    """The parameter list (with its qualifiers) of a function type's text."""
    end = qual_type.rfind(")")
    depth = 0
    for i in range(end, -1, -1):
        depth += {")": 1, "(": -1}.get(qual_type[i], 0)
        if depth == 0:
            return qual_type[i:]
    return "()"


def variants(mangled):
    """A constructor or destructor's other emitted forms."""
    out = [mangled]
    for a, others in (("C1E", ("C2E",)), ("D1E", ("D0E", "D2E"))):
        if a in mangled:
            out += [mangled.replace(a, b, 1) for b in others]
    return out


def mangle_nested(parts):
    parts = [p for p in parts if p]
    body = "".join("%d%s" % (len(p), p) for p in parts)
    return body if len(parts) == 1 else "N%sE" % body


def link_test(required):
    lines = ["// Generated by tests/package/header_symbols.py from the installed headers:",
             "// refers to every function and variable they declare for a host, by the",
             "// name the compiler gives it, so this links and loads only when each one",
             "// is exported.",
             "#include <cstdio>", "", 'extern "C" {']
    names = sorted(required.items(), key=lambda kv: kv[1])
    for i, (mangled, shown) in enumerate(names):
        lines.append("// %s" % shown)
        lines.append('void zv_link_%d() __asm__("%s");' % (i, mangled))
    lines.append("}")
    lines.append("static void (*const zv_links[])() = {")
    lines += ["    &zv_link_%d," % i for i in range(len(names))]
    lines.append("};")
    lines.append("int main() {")
    lines.append("    unsigned n = 0;")
    lines.append("    for (auto f : zv_links) n += f != nullptr;")
    lines.append('    std::printf("%u names linked\\n", n);')
    lines.append("    return n == sizeof(zv_links) / sizeof(zv_links[0]) ? 0 : 1;")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["required", "allowed", "link-test", "table"])
    ap.add_argument("--clang", default="clang++")
    ap.add_argument("-I", dest="includes", action="append", default=[])
    ap.add_argument("headers", nargs="+")
    args = ap.parse_args()
    w = Walker(args.headers)
    needle = FILE_KEY + os.path.commonpath([os.path.realpath(h) for h in args.headers]).encode()
    current = None
    for buf, begin, end in top_level_decls(args.clang, args.includes, args.headers):
        start = os.path.realpath(current) if current else None
        if start in w.headers or names_file_under(buf, begin, end, needle):
            w.file = start
            w.walk(json.loads(buf[begin:end]), True, [], "public")
            current = w.file
        else:
            current = last_file(buf, begin, end) or current
    if args.mode == "link-test":
        sys.stdout.write(link_test(w.required))
        return
    allowed = dict(w.allowed)
    for cls in w.classes:
        for prefix in ("_ZTV", "_ZTI", "_ZTS"):
            allowed[prefix + cls] = cls
    rows = []
    if args.mode in ("required", "table"):
        rows += [("required", m, w.required[m]) for m in sorted(w.required)]
    if args.mode in ("allowed", "table"):
        rows += [("allowed", m, allowed[m]) for m in sorted(allowed)
                 if args.mode == "allowed" or m not in w.required]
    for kind, mangled, shown in rows:
        print("%s\t%s" % (mangled, shown) if args.mode != "table" else
              "%s\t%s\t%s" % (kind, mangled, shown))


if __name__ == "__main__":
    main()
