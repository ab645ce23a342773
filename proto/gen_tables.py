#!/usr/bin/python3
"""Emits C++ message structs and their field tables from a protoc descriptor set.

usage: gen_tables.py DESCRIPTOR_SET OUT_DIR FILE.proto...

For every requested file F it writes OUT_DIR/proto/<stem>.hpp and .cpp. The storage types follow the
conventions in rpc/protobuf/table.hpp; the one codec in rpc/protobuf serves every table.
"""
import os
import sys

from google.protobuf import descriptor_pb2

FD = descriptor_pb2.FieldDescriptorProto

SCALARS = {
    FD.TYPE_BOOL: ("Bool", "bool"),
    FD.TYPE_INT32: ("Int32", "std::int32_t"),
    FD.TYPE_ENUM: ("Int32", "std::int32_t"),
    FD.TYPE_UINT32: ("Uint32", "std::uint32_t"),
    FD.TYPE_INT64: ("Int64", "std::int64_t"),
    FD.TYPE_UINT64: ("Uint64", "std::uint64_t"),
}


def stem(file_name):
    return os.path.splitext(os.path.basename(file_name))[0]


def namespace(package):
    if package.startswith("tavrine."):
        package = package[len("tavrine."):]
    return "proto::" + package.replace(".", "::")


def camel(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


class Gen:
    def __init__(self, fds):
        self.files = {f.name: f for f in fds.file}
        self.messages = {}  # full name -> (file, DescriptorProto)
        self.enums = {}
        for f in fds.file:
            for m in f.message_type:
                self._index(f, m, "." + f.package)
            for e in f.enum_type:
                self.enums["." + f.package + "." + e.name] = (f, e)

    def holds(self, full):
        """The containers some field of the descriptor set holds message `full` in."""
        if not hasattr(self, "_holds"):
            self._holds = {}
            for _, m in self.messages.values():
                if m.options.map_entry:
                    continue
                for field in m.field:
                    if field.type != FD.TYPE_MESSAGE:
                        continue
                    label = self.label(m, field)
                    if label == "Map":
                        target, held = self.map_value(field), "detail::kHeldInMap"
                    elif label == "Repeated":
                        target, held = field.type_name, "detail::kHeldRepeated"
                    elif label == "Optional":
                        target, held = field.type_name, "detail::kHeldOptional"
                    else:
                        continue
                    self._holds.setdefault(target, set()).add(held)
        return " | ".join(sorted(self._holds.get(full, ()))) or "0"

    def _index(self, f, m, prefix):
        full = prefix + "." + m.name
        self.messages[full] = (f, m)
        for n in m.nested_type:
            self._index(f, n, full)

    def cpp_type(self, full):
        f, m = self.messages[full]
        return "::" + namespace(f.package) + "::" + m.name

    def is_map(self, field):
        if field.type != FD.TYPE_MESSAGE:
            return False
        _, m = self.messages[field.type_name]
        return m.options.map_entry

    def map_value(self, field):
        _, entry = self.messages[field.type_name]
        key, value = sorted(entry.field, key=lambda x: x.number)
        if key.type != FD.TYPE_STRING or value.type != FD.TYPE_MESSAGE:
            sys.exit("only map<string, message> fields are supported: " + field.name)
        return value.type_name

    def real_oneof(self, m, field):
        return field.HasField("oneof_index") and not field.proto3_optional

    def field_kind(self, field):
        if field.type in SCALARS:
            return SCALARS[field.type]
        if field.type == FD.TYPE_STRING:
            return ("String", "std::string")
        if field.type == FD.TYPE_BYTES:
            return ("Bytes", "std::vector<std::uint8_t>")
        if field.type == FD.TYPE_MESSAGE:
            return ("Message", self.cpp_type(field.type_name))
        sys.exit("unsupported field type in " + field.name)

    def storage(self, m, field):
        kind, base = self.field_kind(field)
        if self.is_map(field):
            return "std::map<std::string, %s>" % self.cpp_type(self.map_value(field))
        if field.label == FD.LABEL_REPEATED:
            return "std::vector<%s>" % base
        if kind == "Message" or field.proto3_optional:
            return "std::optional<%s>" % base
        return base

    def label(self, m, field):
        if self.is_map(field):
            return "Map"
        if self.real_oneof(m, field):
            return "Oneof"
        if field.label == FD.LABEL_REPEATED:
            return "Repeated"
        if field.proto3_optional or field.type == FD.TYPE_MESSAGE:
            return "Optional"
        return "Implicit"

    def deps(self, m):
        out = []
        for field in m.field:
            if field.type == FD.TYPE_MESSAGE:
                target = self.map_value(field) if self.is_map(field) else field.type_name
                out.append(target)
        return out

    def ordered(self, f):
        """Messages of file f, each after the messages it holds by value."""
        own = {"." + f.package + "." + m.name: m for m in f.message_type}
        done, order = set(), []

        def visit(full, stack):
            if full in done or full not in own:
                return
            if full in stack:
                sys.exit("recursive message " + full)
            for d in self.deps(own[full]):
                visit(d, stack | {full})
            done.add(full)
            order.append(own[full])

        for m in f.message_type:
            visit("." + f.package + "." + m.name, set())
        return order

    # ------------------------------------------------------------------ header

    def header(self, f):
        ns = namespace(f.package)
        out = ["// Generated from %s by proto/gen_tables.py; do not edit." % f.name, "#pragma once", ""]
        out += ["#include <cstddef>", "#include <cstdint>", "#include <map>", "#include <optional>",
                "#include <span>", "#include <string>", "#include <variant>", "#include <vector>", ""]
        out.append('#include "rpc/protobuf/table.hpp"')
        for d in f.dependency:
            out.append('#include "proto/%s.hpp"' % stem(d))
        out += ["", "namespace %s {" % ns, ""]
        for e in f.enum_type:
            prefix = "".join("_" + c if c.isupper() else c.upper() for c in e.name).lstrip("_") + "_"
            out.append("// Enumeration values (stored as int32 fields).")
            out.append("namespace %s {" % e.name)
            for v in e.value:
                name = v.name[len(prefix):] if v.name.startswith(prefix) else v.name
                out.append("inline constexpr std::int32_t k%s = %d;" % (camel(name.lower()), v.number))
            out.append("}  // namespace %s" % e.name)
            out.append("")
        for m in self.ordered(f):
            out += self.struct(m)
        for s in f.service:
            out.append("extern const ::rpc::protobuf::ServiceTable k%s;" % s.name)
        out.append("// Every message table of this file.")
        out.append("std::span<const ::rpc::protobuf::MessageTable* const> all_messages();")
        out += ["", "}  // namespace %s" % ns, ""]
        return "\n".join(out)

    def struct(self, m):
        out = ["struct %s {" % m.name]
        oneofs_done = set()
        for field in sorted(m.field, key=lambda x: x.number):
            if self.real_oneof(m, field):
                idx = field.oneof_index
                if idx in oneofs_done:
                    continue
                oneofs_done.add(idx)
                decl = m.oneof_decl[idx]
                cases = [c for c in m.field if c.HasField("oneof_index") and c.oneof_index == idx]
                types = ["std::monostate"] + [self.field_kind(c)[1] for c in cases]
                for i, c in enumerate(cases):
                    out.append("  static constexpr std::size_t k%s = %d;" % (camel(c.name), i + 1))
                out.append("  std::variant<%s> %s;" % (", ".join(types), decl.name))
            else:
                out.append("  %s %s{};" % (self.storage(m, field), field.name))
        out.append("")
        out.append("  bool operator==(const %s&) const = default;" % m.name)
        out.append("  static const ::rpc::protobuf::MessageTable kTable;")
        out.append("};")
        out.append("")
        return out

    # ------------------------------------------------------------------ source

    def source(self, f):
        ns = namespace(f.package)
        out = ["// Generated from %s by proto/gen_tables.py; do not edit." % f.name,
               '#include "proto/%s.hpp"' % stem(f.name), "",
               '#include <cstddef>', "", '#include "rpc/protobuf/ops.hpp"', "",
               '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
               "namespace %s {" % ns, "namespace {", "using namespace ::rpc::protobuf;", ""]
        tails = []
        for m in self.ordered(f):
            n = m.name
            oneof_names = []
            for idx, decl in enumerate(m.oneof_decl):
                cases = [c for c in m.field if c.HasField("oneof_index") and c.oneof_index == idx
                         and not c.proto3_optional]
                if not cases:
                    continue
                out.append("constexpr std::uint32_t k%s_%s_cases[] = {%s};" % (
                    n, decl.name, ", ".join(str(c.number) for c in cases)))
                out.append(('const OneofTable k%s_%s{"%s", "%s", offsetof(%s, %s), '
                            '&detail::VariantOps<decltype(%s::%s)>::table, k%s_%s_cases, %d};') % (
                    n, decl.name, decl.name, camel(decl.name), n, decl.name, n, decl.name, n,
                    decl.name, len(cases)))
                oneof_names.append("&k%s_%s" % (n, decl.name))
            if oneof_names:
                out.append("const OneofTable* const k%s_oneofs[] = {%s};" % (n, ", ".join(oneof_names)))
            fields = sorted(m.field, key=lambda x: x.number)
            rows = []
            for field in fields:
                kind, _ = self.field_kind(field)
                label = self.label(m, field)
                sub = "nullptr"
                if field.type == FD.TYPE_MESSAGE:
                    sub = "&%s::kTable" % self.cpp_type(
                        self.map_value(field) if self.is_map(field) else field.type_name)
                if label == "Oneof":
                    decl = m.oneof_decl[field.oneof_index]
                    cases = [c for c in m.field
                             if c.HasField("oneof_index") and c.oneof_index == field.oneof_index]
                    index = [c.number for c in cases].index(field.number) + 1
                    rows.append('  {%d, "%s", Kind::%s, Label::Oneof, offsetof(%s, %s), %s, &k%s_%s, %d},' % (
                        field.number, field.name, kind, n, decl.name, sub, n, decl.name, index))
                else:
                    rows.append('  {%d, "%s", Kind::%s, Label::%s, offsetof(%s, %s), %s, nullptr, 0},' % (
                        field.number, field.name, kind, label, n, field.name, sub))
            if rows:
                out.append("const FieldTable k%s_fields[] = {" % n)
                out += rows
                out.append("};")
            max_number = max([x.number for x in fields], default=0)
            index = [-1] * (max_number + 1)
            for i, field in enumerate(fields):
                index[field.number] = i
            out.append("constexpr std::int16_t k%s_by_number[] = {%s};" % (
                n, ", ".join(str(x) for x in index)))
            out.append("")
            tails.append(('const MessageTable %s::kTable{"%s", "%s", %s, %d, k%s_by_number, %d, %s, %d, '
                          'detail::ops_for<%s, %s>()};') % (
                n, n, f.package + "." + n, ("k%s_fields" % n) if rows else "nullptr", len(rows), n,
                max_number, ("k%s_oneofs" % n) if oneof_names else "nullptr", len(oneof_names), n,
                self.holds("." + f.package + "." + n)))
        for s in f.service:
            out.append("const MethodTable k%s_methods[] = {" % s.name)
            for meth in s.method:
                out.append('  {"%s", "/%s.%s/%s", %s, %s, &%s::kTable, &%s::kTable},' % (
                    meth.name, f.package, s.name, meth.name,
                    "true" if meth.client_streaming else "false",
                    "true" if meth.server_streaming else "false",
                    self.cpp_type(meth.input_type), self.cpp_type(meth.output_type)))
            out.append("};")
        out += ["", "}  // namespace", ""]
        out += tails
        out.append("")
        for s in f.service:
            out.append('const ServiceTable k%s{"%s.%s", k%s_methods, %d};' % (
                s.name, f.package, s.name, s.name, len(s.method)))
        out.append("")
        names = ", ".join("&%s::kTable" % m.name for m in self.ordered(f))
        out.append("std::span<const MessageTable* const> all_messages() {")
        out.append("  static const MessageTable* const all[] = {%s};" % names)
        out.append("  return all;")
        out.append("}")
        out += ["", "}  // namespace %s" % ns, ""]
        return "\n".join(out)


def main():
    desc, out_dir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    fds = descriptor_pb2.FileDescriptorSet()
    with open(desc, "rb") as fh:
        fds.ParseFromString(fh.read())
    gen = Gen(fds)
    os.makedirs(os.path.join(out_dir, "proto"), exist_ok=True)
    for name in files:
        f = gen.files[name]
        for ext, text in (("hpp", gen.header(f)), ("cpp", gen.source(f))):
            path = os.path.join(out_dir, "proto", "%s.%s" % (stem(name), ext))
            tmp = path + ".tmp"
            with open(tmp, "w") as fh:
                fh.write(text)
            os.replace(tmp, path)


if __name__ == "__main__":
    main()
