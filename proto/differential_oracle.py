#!/usr/bin/python3
"""Oracle for the differential codec test, on python3-protobuf.

usage: differential_oracle.py PY_DIR reencode IN OUT   each line "full.Name hex" -> canonical hex
       differential_oracle.py PY_DIR random SEED COUNT OUT   random values of every message type
"""
import random
import sys

sys.path.insert(0, sys.argv[1])

import agent_pb2  # noqa: E402
import controller_pb2  # noqa: E402
from google.protobuf import descriptor as d  # noqa: E402
from google.protobuf import empty_pb2  # noqa: E402

CLASSES = {}
for module in (agent_pb2, controller_pb2, empty_pb2):
    for name in module.DESCRIPTOR.message_types_by_name:
        cls = getattr(module, name)
        CLASSES[cls.DESCRIPTOR.full_name] = cls

PIECES = ["a", "Z", "0", " ", "/", "é", "€", "😀", "controller://", "ü", "\t"]
MAX_DEPTH = 6


def text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randrange(6)))


def scalar(rng, field):
    t = field.type
    if t == d.FieldDescriptor.TYPE_BOOL:
        return rng.random() < 0.5
    bits = rng.randrange(65)
    v = rng.getrandbits(bits) if bits else 0
    if t in (d.FieldDescriptor.TYPE_INT32, d.FieldDescriptor.TYPE_ENUM):
        v &= 0xFFFFFFFF
        return v - (1 << 32) if v >= (1 << 31) else v
    if t == d.FieldDescriptor.TYPE_UINT32:
        return v & 0xFFFFFFFF
    if t == d.FieldDescriptor.TYPE_INT64:
        return v - (1 << 64) if v >= (1 << 63) else v
    return v


def value(rng, field):
    if field.type == d.FieldDescriptor.TYPE_STRING:
        return text(rng)
    if field.type == d.FieldDescriptor.TYPE_BYTES:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(9)))
    return scalar(rng, field)


def fill(msg, rng, depth):
    oneofs = {}
    for field in msg.DESCRIPTOR.fields:
        o = field.containing_oneof
        if o is not None and not (field.has_presence and len(o.fields) == 1 and o.name.startswith("_")):
            oneofs.setdefault(o.name, []).append(field)
            continue
        is_map = field.message_type is not None and field.message_type.GetOptions().map_entry
        if is_map:
            if depth >= MAX_DEPTH:
                continue
            m = getattr(msg, field.name)
            for _ in range(rng.randrange(3)):
                v = m[text(rng) + "k"]
                while v.ByteSize() == 0:
                    fill(v, rng, depth + 1)
        elif field.label == d.FieldDescriptor.LABEL_REPEATED:
            seq = getattr(msg, field.name)
            if field.message_type is not None:
                if depth < MAX_DEPTH:
                    for _ in range(rng.randrange(3)):
                        fill(seq.add(), rng, depth + 1)
            else:
                for _ in range(rng.randrange(4)):
                    seq.append(value(rng, field))
        elif field.message_type is not None:
            if depth < MAX_DEPTH and rng.random() < 0.5:
                sub = getattr(msg, field.name)
                sub.SetInParent()
                fill(sub, rng, depth + 1)
        elif rng.random() < 0.5:
            setattr(msg, field.name, value(rng, field))
    for name, cases in oneofs.items():
        pick = rng.randrange(len(cases) + 1)
        if pick == 0:
            continue
        field = cases[pick - 1]
        if field.message_type is not None:
            sub = getattr(msg, field.name)
            sub.SetInParent()
            if depth < MAX_DEPTH:
                fill(sub, rng, depth + 1)
        else:
            setattr(msg, field.name, value(rng, field))


def main():
    mode = sys.argv[2]
    if mode == "reencode":
        with open(sys.argv[3]) as src, open(sys.argv[4], "w") as out:
            for line in src:
                name, _, data = line.strip().partition(" ")
                msg = CLASSES[name].FromString(bytes.fromhex(data))
                out.write("%s %s\n" % (name, msg.SerializeToString(deterministic=True).hex()))
    elif mode == "random":
        rng = random.Random(int(sys.argv[3]))
        count = int(sys.argv[4])
        with open(sys.argv[5], "w") as out:
            for name in sorted(CLASSES):
                for _ in range(count):
                    msg = CLASSES[name]()
                    fill(msg, rng, 0)
                    out.write("%s %s\n" % (name, msg.SerializeToString(deterministic=True).hex()))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
