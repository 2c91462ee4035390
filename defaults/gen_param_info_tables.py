#!/usr/bin/env python3
"""Checks the configuration-defaults data files and writes param_info_tables.h from them.

    gen_param_info_tables.py [--check] [--defaults FILE] [--side FILE] [--template FILE]
                             [--header FILE] [--figures FILE]

The header is the template param_info_tables_template.h (C++ types and macros)
filled with the flag-word constants and the tables. Beside it the generator
writes param_figures.cmake, the table's figures that the manual page quotes.
Without --check both are (re)written. With --check nothing is written: the
exit status is 1 when either differs from what the data files give, so a
test can catch a file that was edited by hand or not regenerated.
Any fault in the data files is reported as FILE:LINE: message, exit status 1.
The format of the data files is described at the top of each of them.
"""

import argparse
import math
import os
import pathlib
import re
import stat
import sys
import tempfile
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent

# These tables are the one source of the flag word's layout: the generator builds
# the records' flag words from them and writes them into the header as the
# PARAM_TYPE_*, PARAM_FLAGS_* and PARAM_CUST_* constants.

# Type codes, the flag word's low four bits (type_codes::PARAM_TYPE_<name>).
TYPE_CODES_NAMESPACE = "type_codes"
TYPE_MASK = 0xF
TYPE_CODES = {"STRING": 0, "INT": 1, "BOOL": 2, "DOUBLE": 3, "LONG": 4, "KVP_TABLE": 14, "KTP_TABLE": 15}
# The codes that mark a value which is itself a table, with the type of its rows.
TABLE_TYPE_CODES = {"KVP_TABLE": "key_value_pair", "KTP_TABLE": "key_table_pair"}
# Record kind -> (type code, ranged, C++ record type).
KINDS = {
    "string": (TYPE_CODES["STRING"], False, "string_value"),
    "int": (TYPE_CODES["INT"], False, "int_value"),
    "bool": (TYPE_CODES["BOOL"], False, "bool_value"),
    "double": (TYPE_CODES["DOUBLE"], False, "double_value"),
    "long": (TYPE_CODES["LONG"], False, "long_value"),
    "ranged_int": (TYPE_CODES["INT"], True, "ranged_int_value"),
    "ranged_double": (TYPE_CODES["DOUBLE"], True, "ranged_double_value"),
}
# Flag bits (PARAM_FLAGS_<name>) -> (bit, meaning).
FLAG_BITS = {
    "RANGED": (0x10, "the record also holds min and max"),
    "PATH": (0x20, "the value is a file-system path"),
    "RESTART": (0x1000, "a changed value takes effect only at a restart"),
    "NORECONFIG": (0x2000, "the value is not re-read when the configuration is reloaded"),
    "CONST": (0x8000, "a fixed constant of the system, not meant to be configured"),
}
# Customization levels (PARAM_CUST_<name>) -> (level, meaning); the flag word holds
# the level shifted left by CUST_SHIFT, within CUST_MASK.
LEVELS = {
    "SELDOM": (0, "seldom changed (also: nothing in the level bits)"),
    "COMMON": (1, "commonly changed"),
    "NORMAL": (2, "changed in a normal set-up"),
    "EXPERT": (3, "for experts"),
    "DEVEL": (4, "for developers"),
    "NEVER": (5, "never to be changed"),
}
CUST_SHIFT = 16
CUST_MASK = 0xF << CUST_SHIFT

MAX_TEXT_LENGTH = 280
INT32_RANGE = (-(2**31), 2**31 - 1)
INT64_RANGE = (-(2**63), 2**63 - 1)

KEY_PATTERN = re.compile(r"[A-Za-z][A-Za-z0-9_]{1,55}")
LINE_PATTERN = re.compile(
    r'(?P<key>\S+)\s+(?P<kind>\S+)'
    r'(?:\s+(?P<flags>\S+)\s+(?P<level>\S+)\s+(?P<range>\S+)\s+(?P<text>".*"))?\s*'
)
SECTION_PATTERN = re.compile(r"\[(?P<what>subsystem|metaknobs)\s+(?P<name>[A-Za-z0-9_]+)\]\s*")
DECIMAL_INT = re.compile(r"-?[0-9]+")
INT_PRODUCT = re.compile(r"-?[0-9]+(\*-?[0-9]+)+")
DECIMAL_NUMBER = re.compile(r"-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?")
REFERENCE = "$("
ESCAPES = {"\\": "\\", '"': '"', "n": "\n", "t": "\t"}


class DataError(Exception):
    """A fault in a data file, with the place it was found."""

    def __init__(self, where, message):
        super().__init__(f"{where}: {message}")


@dataclass
class Record:
    """One line of a data file: a key with its default, or with none (kind None)."""

    where: str          # FILE:LINE of the line, for messages
    key: str            # the configuration key (or metaknob name)
    kind: str | None    # one of KINDS; None: the key has no default
    flags: int = 0      # the whole flag word: type code, flag bits and level
    text: str = ""      # the default as configuration text, escapes resolved
    value: object = None  # typed value derived from the text (None for strings)
    bounds: tuple = ()    # (min, max) of a ranged record


def fold(key):
    """The table's sort key: ASCII letters folded to lower case, compared as bytes."""
    return key.lower().encode("ascii")


def unquote(quoted, where):
    """The text between the double quotes, with its escapes resolved."""
    body, out, i = quoted[1:-1], [], 0
    while i < len(body):
        ch = body[i]
        if ch == '"':
            raise DataError(where, 'a double quote inside a text must be written \\"')
        if ch != "\\":
            out.append(ch)
            i += 1
            continue
        escaped = body[i + 1:i + 2]
        if escaped not in ESCAPES:
            raise DataError(where, f"unknown escape \\{escaped} (use \\\\, \\\", \\n or \\t)")
        out.append(ESCAPES[escaped])
        i += 2
    return "".join(out)


def check_text(text, where):
    if len(text) > MAX_TEXT_LENGTH:
        raise DataError(where, f"text is {len(text)} characters long, more than {MAX_TEXT_LENGTH}")
    if any(not (" " <= ch <= "~" or ch == "\n") for ch in text):
        raise DataError(where, "text holds a character that is neither printable ASCII nor a line break")
    if text == "NULL":
        raise DataError(where, 'text is "NULL", which the dump uses to mark a key without a default')


def int_from_text(text, where):
    """An integer text: a decimal number, a product like 5*1024, or anything with a reference (0)."""
    if REFERENCE in text:
        return 0
    if DECIMAL_INT.fullmatch(text):
        return int(text)
    if INT_PRODUCT.fullmatch(text):
        return math.prod(int(factor) for factor in text.split("*"))
    raise DataError(where, f'integer text "{text}" is no decimal number, no product like 5*1024 and has no $( reference')


def double_from_text(text, where):
    if DECIMAL_NUMBER.fullmatch(text):
        value = float(text)
        if math.isfinite(value):
            return value
    raise DataError(where, f'"{text}" is not a finite decimal number')


def bool_from_text(text, where):
    if text in ("true", "True"):
        return True
    if text in ("false", "False") or REFERENCE in text:
        return False
    raise DataError(where, f'boolean text "{text}" is none of true, True, false, False and has no $( reference')


def check_int_fits(value, limits, where, what="value"):
    if not limits[0] <= value <= limits[1]:
        raise DataError(where, f"{what} {value} does not fit the record's integer field")


def typed_value(kind, text, where):
    if kind == "string":
        return None
    if kind == "bool":
        return bool_from_text(text, where)
    if kind in ("double", "ranged_double"):
        return double_from_text(text, where)
    value = int_from_text(text, where)
    check_int_fits(value, INT64_RANGE if kind == "long" else INT32_RANGE, where)
    return value


def parse_bounds(kind, range_field, where):
    """The (min, max) of a ranged record from "min..max"; () for other kinds, which must give "-"."""
    ranged = KINDS[kind][1]
    if not ranged:
        if range_field != "-":
            raise DataError(where, f"a range is given for kind {kind}, which has none")
        return ()
    parts = range_field.split("..")
    if len(parts) != 2:
        raise DataError(where, f'kind {kind} needs a range written min..max, not "{range_field}"')
    if kind == "ranged_int":
        if not all(DECIMAL_INT.fullmatch(part) for part in parts):
            raise DataError(where, f'range "{range_field}" of kind ranged_int needs two decimal integers')
        low, high = (int(part) for part in parts)
        check_int_fits(low, INT32_RANGE, where, "bound")
        check_int_fits(high, INT32_RANGE, where, "bound")
    else:
        low, high = (double_from_text(part, where) for part in parts)
    if low > high:
        raise DataError(where, f"range {range_field} has its minimum above its maximum")
    return (low, high)


def flag_word(kind, flags_field, level_field, where):
    if level_field not in LEVELS:
        raise DataError(where, f'unknown level "{level_field}" (one of {", ".join(LEVELS)})')
    names = [] if flags_field == "-" else flags_field.split(",")
    for name in names:
        if name not in FLAG_BITS:
            raise DataError(where, f'unknown flag "{name}" (one of {", ".join(FLAG_BITS)})')
        if names.count(name) > 1:
            raise DataError(where, f"flag {name} is given twice")
    type_code, ranged, _ = KINDS[kind]
    if ("RANGED" in names) != ranged:
        raise DataError(where, "flag RANGED belongs on the kinds ranged_int and ranged_double, and on them only")
    if "PATH" in names and kind != "string":
        raise DataError(where, f"flag PATH is for string records, not {kind}")
    if "CONST" in names and (("RESTART" in names) or ("NORECONFIG" in names) or level_field != "SELDOM"):
        raise DataError(where, "a CONST record takes neither RESTART nor NORECONFIG nor a level other than SELDOM")
    word = type_code | (LEVELS[level_field][0] << CUST_SHIFT)
    for name in names:
        word |= FLAG_BITS[name][0]
    return word


def parse_record(line, where):
    match = LINE_PATTERN.fullmatch(line)
    if not match:
        raise DataError(where, 'expected KEY -  or  KEY KIND FLAGS LEVEL RANGE "TEXT"')
    key, kind = match["key"], match["kind"]
    if not KEY_PATTERN.fullmatch(key):
        raise DataError(where, f'key "{key}" is not 2 to 56 letters, digits and _ beginning with a letter')
    if kind == "-":
        if match["text"] is not None:
            raise DataError(where, f"key {key} has no default (-) but more fields follow")
        return Record(where, key, None)
    if kind not in KINDS:
        raise DataError(where, f'unknown kind "{kind}" (one of {", ".join(KINDS)}, or - for no default)')
    if match["text"] is None:
        raise DataError(where, f"key {key} of kind {kind} needs FLAGS LEVEL RANGE and a quoted TEXT")
    text = unquote(match["text"], where)
    check_text(text, where)
    record = Record(where, key, kind, flag_word(kind, match["flags"], match["level"], where), text)
    record.value = typed_value(kind, text, where)
    record.bounds = parse_bounds(kind, match["range"], where)
    if record.bounds and not record.bounds[0] <= record.value <= record.bounds[1]:
        raise DataError(where, f"value {record.value} lies outside its range {match['range']}")
    return record


def data_lines(path):
    """(FILE:LINE, line) for every line that is neither blank nor a comment."""
    for number, line in enumerate(path.read_text(encoding="ascii", errors="replace").splitlines(), start=1):
        if line.strip() and not line.lstrip().startswith("#"):
            yield f"{path}:{number}", line.strip()


def sorted_unique(records, errors, table):
    """The records in table order; a key that folds to one already seen is an error."""
    seen = {}
    for record in records:
        earlier = seen.get(fold(record.key))
        if earlier:
            errors.append(f"{record.where}: key {record.key} repeats {earlier.key} of {earlier.where} in {table}")
            continue
        seen[fold(record.key)] = record
    return [seen[folded] for folded in sorted(seen)]


def check_dumped_text(record):
    """defaults_dump writes each row of the main table as a line that begins with its key, which
    begins with a letter; so that a reader can tell a row from the next line of a text, no line
    of a text after its first begins with one."""
    if any(line[:1].isalpha() for line in record.text.split("\n")[1:]):
        raise DataError(record.where, "a line of the text after its first begins with a letter, "
                                      "so that a reader of defaults_dump's output would take it for a row")


def read_defaults(path, errors):
    records = []
    for where, line in data_lines(path):
        try:
            record = parse_record(line, where)
            check_dumped_text(record)
            records.append(record)
        except DataError as error:
            errors.append(str(error))
    return sorted_unique(records, errors, "defaults")


def check_side_record(record, what, main_kinds):
    if record.kind is None:
        raise DataError(record.where, f"every row of a side table has a default; {record.key} has none")
    if what == "metaknobs" and record.kind != "string":
        raise DataError(record.where, f"metaknob {record.key} must be a string record, not {record.kind}")
    main_kind = main_kinds.get(record.key)
    if what == "subsystem" and main_kind and main_kind != record.kind:
        raise DataError(record.where, f"{record.key} is {record.kind} here but {main_kind} in the main table")


def read_side_tables(path, main_kinds, errors):
    """{"subsystem": {name: records}, "metaknobs": {name: records}}, all in table order."""
    sections = {"subsystem": {}, "metaknobs": {}}
    what = records = None
    for where, line in data_lines(path):
        section = SECTION_PATTERN.fullmatch(line)
        if section:
            what, group = section["what"], sections[section["what"]]
            if section["name"] in group:
                errors.append(f"{where}: section [{what} {section['name']}] is given twice")
            records = group.setdefault(section["name"], [])
            continue
        try:
            if records is None:
                raise DataError(where, "a record before the first [subsystem NAME] or [metaknobs NAME] line")
            record = parse_record(line, where)
            check_side_record(record, what, main_kinds)
            records.append(record)
        except DataError as error:
            errors.append(str(error))
    return {
        what: {name: sorted_unique(group[name], errors, name) for name in sorted(group, key=fold)}
        for what, group in sections.items()
    }


# ---------------------------------------------------------------------------
# The header

# The template's lines that the generator fills: each stands alone on its line, once.
PLACEHOLDER_LINE = re.compile(r"^// @(?P<name>[A-Z_]+)@\n", re.MULTILINE)
CONSTANTS_PLACEHOLDER = "FLAG_WORD_CONSTANTS"
TABLES_PLACEHOLDER = "TABLES"


def header_skeleton(path):
    """The template's text after its first blank line; the comment before it is the template's own."""
    _, blank, skeleton = path.read_text(encoding="ascii").partition("\n\n")
    names = [match["name"] for match in PLACEHOLDER_LINE.finditer(skeleton)]
    for name in (CONSTANTS_PLACEHOLDER, TABLES_PLACEHOLDER):
        if not blank or names.count(name) != 1:
            raise DataError(path, f'the line "// @{name}@" must stand once after the template\'s own '
                                  f"comment, not {names.count(name)} times")
    unknown = sorted(set(names) - {CONSTANTS_PLACEHOLDER, TABLES_PLACEHOLDER})
    if unknown:
        raise DataError(path, f'unknown placeholder "// @{unknown[0]}@"')
    return skeleton


def fill(skeleton, texts):
    """The skeleton with each placeholder line replaced by its text."""
    return PLACEHOLDER_LINE.sub(lambda match: texts[match["name"]], skeleton)


def constant_block(title, constants, namespace=None):
    """A commented group of const int definitions, their comments aligned, in a namespace if given."""
    lines = [(f"const int {name} = {value};", comment) for name, value, comment in constants]
    width = max(len(definition) for definition, _ in lines) + 2
    body = "".join(f"{definition:<{width}}// {comment}\n" for definition, comment in lines)
    if namespace:
        body = f"namespace {namespace} {{\n{body}}}  // namespace {namespace}\n"
    return f"// {title}\n{body}"


def type_code_meaning(name, code):
    """What carries a type code: its record types, or the rows of a table value."""
    if name in TABLE_TYPE_CODES:
        return f"a value that is a table of {TABLE_TYPE_CODES[name]} rows"
    return " or ".join(record_type for kind_code, _, record_type in KINDS.values() if kind_code == code)


def header_constants():
    """The flag word's constants, written from the tables at the top of this file."""
    flags = [("PARAM_FLAGS_TYPE_MASK", f"0x{TYPE_MASK:X}", "type code: which record kind this is")]
    flags += [(f"PARAM_FLAGS_{name}", f"0x{bit:X}", meaning) for name, (bit, meaning) in FLAG_BITS.items()]
    flags.append(("PARAM_CUST_MASK", f"0x{CUST_MASK:X}", f"customization level, the level times {1 << CUST_SHIFT}"))
    levels = [(f"PARAM_CUST_{name}", f"0x{level << CUST_SHIFT:05X}", meaning) for name, (level, meaning) in LEVELS.items()]
    types = [(f"PARAM_TYPE_{name}", str(code), type_code_meaning(name, code)) for name, code in TYPE_CODES.items()]
    return "\n".join([
        constant_block("The flag word of a default record.", flags),
        constant_block("Customization levels, as they stand in the flag word.", levels),
        constant_block("Type codes, the flag word's bits under PARAM_FLAGS_TYPE_MASK. In a namespace\n"
                       "// of their own: a program may declare these names as the enumerators of its\n"
                       "// param_info_t_type_e and still say \"using namespace tarvok_params\".",
                       types, TYPE_CODES_NAMESPACE),
    ])


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t") + '"'


def c_number(kind, value):
    if kind == "bool":
        return "true" if value else "false"
    if kind in ("double", "ranged_double"):
        return repr(float(value))
    return str(value)


def record_definition(name, record):
    fields = [c_string(record.text), f"0x{record.flags:x}"]
    if record.value is not None:
        fields.append(c_number(record.kind, record.value))
    fields += [c_number(record.kind, bound) for bound in record.bounds]
    return f"static constexpr {KINDS[record.kind][2]} {name} = {{{', '.join(fields)}}};\n"


def row(record, name):
    if record.kind is None:
        return f"    {{{c_string(record.key)}, nullptr}},\n"
    return f"    {{{c_string(record.key)}, reinterpret_cast<const nodef_value*>(&{name})}},\n"


def key_value_table(table, records, record_name):
    """The records of one table, then the table and its count."""
    out = [f"// {table}: {len(records)} rows\n"]
    out += [record_definition(record_name(r), r) for r in records if r.kind]
    out.append(f"static const key_value_pair {table}[] = {{\n")
    out += [row(r, record_name(r)) for r in records]
    out.append("};\n")
    out.append(f"static const int {table}_count = sizeof({table}) / sizeof({table}[0]);\n")
    return "".join(out)


def table_of_tables(name, label, tables):
    out = [f"static const key_table_pair {name}[] = {{\n"]
    out += [f"    {{{c_string(key)}, {table}, {table}_count}},\n" for key, table in tables]
    out.append("};\n")
    out.append(f"static const int {name}_count = sizeof({name}) / sizeof({name}[0]);\n")
    out.append(f"static const ktp_value def_{name} = "
               f"{{{c_string(label)}, {TYPE_CODES_NAMESPACE}::PARAM_TYPE_KTP_TABLE, {name}, {name}_count}};\n")
    return "".join(out)


def render_tables(defaults, side):
    """Every record and table, in the order the header defines them, a blank line between tables."""
    parts = [key_value_table("defaults", defaults, lambda r: f"def_{r.key}")]
    subsystems = []
    for subsystem, records in side["subsystem"].items():
        table = f"{subsystem}$defaults"
        parts.append(key_value_table(table, records, lambda r, s=subsystem: f"def_{s}${r.key}"))
        subsystems.append((subsystem, table))
    metaknobsets = []
    for category, records in side["metaknobs"].items():
        table = f"{category}$knobs"
        parts.append(key_value_table(table, records, lambda r, c=category: f"def_${c}${r.key}"))
        metaknobsets.append((category, table))
    parts.append(table_of_tables("subsystems", "subsystems", subsystems))
    parts.append(table_of_tables("metaknobsets", "metaknobsets", metaknobsets))
    return "\n".join(parts)


def render_header(skeleton, defaults, side):
    return fill(skeleton, {CONSTANTS_PLACEHOLDER: header_constants(), TABLES_PLACEHOLDER: render_tables(defaults, side)})


# ---------------------------------------------------------------------------
# The figures that the manual page quotes

FIGURES_INTRO = """\
# The figures of the configuration defaults that defaults_dump(1) quotes, as the CMake
# variables that configure_file fills into man/defaults_dump.1.in.
#
# GENERATED by defaults/gen_param_info_tables.py from defaults/param_defaults.txt and
# defaults/param_side_tables.txt, with param_info_tables.h. Do not edit by hand: change a
# data file, run the generator and commit the three (a test fails when they disagree).
"""


def english_list(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def multi_line_defaults(records):
    """The defaults that span several lines of the dump, with their lines: "A spans 5 lines and B 11"."""
    spans = [(record.key, record.text.count("\n") + 1) for record in records if "\n" in record.text]
    if not spans:
        return "no default spans several lines"
    (first, lines), rest = spans[0], spans[1:]
    return english_list([f"{first} spans {lines} lines"] + [f"{key} {lines}" for key, lines in rest])


def last_keys_prefix(defaults):
    """The last key up to its first underscore: the keys that begin so are the table's last rows."""
    last = defaults[-1].key
    return last[:last.index("_") + 1] if "_" in last else last


def figures(defaults, side):
    records = [record for record in defaults if record.kind]
    continuation_lines = sum(record.text.count("\n") for record in records)
    prefix = last_keys_prefix(defaults)
    return {
        "ROWS": len(defaults),
        "ROWS_WITH_A_DEFAULT": len(records),
        "ROWS_WITHOUT_A_DEFAULT": len(defaults) - len(records),
        "SUBSYSTEM_TABLES": len(side["subsystem"]),
        "METAKNOB_TABLES": len(side["metaknobs"]),
        "LAST_KEY": defaults[-1].key,
        "LAST_KEYS_PREFIX": prefix,
        "KEYS_WITH_LAST_KEYS_PREFIX": sum(fold(record.key).startswith(fold(prefix)) for record in defaults),
        "PERL_INPUT_LINES": len(defaults) + continuation_lines,
        "CONTINUATION_LINES": continuation_lines,
        "MULTI_LINE_DEFAULTS": multi_line_defaults(records),
    }


def render_figures(values):
    return FIGURES_INTRO + "".join(f'set(TARVOK_DEFAULTS_{name} "{value}")\n' for name, value in values.items())


def replace_file(path, text):
    """Writes text to a new file beside path and renames it over path: a reader never sees it half
    written, and a symbolic link standing there is replaced, not written through."""
    umask = os.umask(0)
    os.umask(umask)
    mode = stat.S_IMODE(path.lstat().st_mode) if path.is_file() and not path.is_symlink() else 0o666 & ~umask
    descriptor, new_name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        with os.fdopen(descriptor, "w", encoding="ascii") as new_file:
            new_file.write(text)
        os.chmod(new_name, mode)
        os.replace(new_name, path)
    except BaseException:
        os.unlink(new_name)
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare the outputs with what the data gives")
    parser.add_argument("--defaults", type=pathlib.Path, default=HERE / "param_defaults.txt")
    parser.add_argument("--side", type=pathlib.Path, default=HERE / "param_side_tables.txt")
    parser.add_argument("--template", type=pathlib.Path, default=HERE / "param_info_tables_template.h")
    parser.add_argument("--header", type=pathlib.Path, default=HERE / "include" / "tarvok" / "param_info_tables.h")
    parser.add_argument("--figures", type=pathlib.Path, default=HERE / "param_figures.cmake")
    args = parser.parse_args(argv)

    errors = []
    defaults = read_defaults(args.defaults, errors)
    if not defaults:
        errors.append(f"{args.defaults}: holds no key")
    main_kinds = {record.key: record.kind for record in defaults if record.kind}
    side = read_side_tables(args.side, main_kinds, errors)
    try:
        skeleton = header_skeleton(args.template)
    except DataError as error:
        errors.append(str(error))
    except OSError as error:
        errors.append(f"{args.template}: {error.strerror}")
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1

    outputs = {args.header: render_header(skeleton, defaults, side),
               args.figures: render_figures(figures(defaults, side))}
    if not args.check:
        for path, text in outputs.items():
            try:
                replace_file(path, text)
            except OSError as error:
                print(f"{path}: {error.strerror}", file=sys.stderr)
                return 1
        return 0
    stale = [path for path, text in outputs.items()
             if (path.read_text(encoding="ascii") if path.exists() else "") != text]
    for path in stale:
        print(f"{path}: differs from what {pathlib.Path(__file__).name} makes of the data files; "
              "run it and commit the result", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
