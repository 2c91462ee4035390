"""Checks that gen_param_info_tables.py refuses faulty data files and derives what it writes."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.environ.get("GEN_PARAM_INFO_TABLES",
                           str(pathlib.Path(__file__).resolve().parents[2] / "defaults" / "gen_param_info_tables.py"))

SIDE_OK = '[subsystem MASTER]\nIsMaster bool CONST SELDOM - "true"\n[metaknobs ROLE]\nExecute string - SELDOM - "DAEMON_LIST = STARTD"\n'


class GeneratorRun:
    """The generator run once on given data files (and template, if given) in a fresh directory."""

    def __init__(self, test, defaults, side=SIDE_OK, template=None):
        directory = tempfile.TemporaryDirectory()
        test.addCleanup(directory.cleanup)
        base = pathlib.Path(directory.name)
        self.defaults, self.side, self.header = base / "defaults.txt", base / "side.txt", base / "tables.h"
        self.figures = base / "figures.cmake"
        self.template = pathlib.Path(GENERATOR).parent / "param_info_tables_template.h"
        self.defaults.write_text(defaults)
        self.side.write_text(side)
        if template is not None:
            self.template = base / "template.h"
            self.template.write_text(template)
        self.rerun(check=False)

    def rerun(self, check):
        command = [sys.executable, GENERATOR, "--defaults", str(self.defaults), "--side", str(self.side),
                   "--template", str(self.template), "--header", str(self.header),
                   "--figures", str(self.figures)] + (["--check"] if check else [])
        result = subprocess.run(command, capture_output=True, text=True)
        self.status, self.err = result.returncode, result.stderr
        return self

    def header_text(self):
        return self.header.read_text()

    def figures_text(self):
        return self.figures.read_text()


class RefusesFaultyData(unittest.TestCase):
    # (what, defaults file, side file, message part, line of the defaults or side file)
    CASES = [
        ("unknown kind", 'A_KEY float - SELDOM - "1.5"\n', SIDE_OK, 'unknown kind "float"', 1),
        ("unknown flag", 'A_KEY string HIDDEN SELDOM - "x"\n', SIDE_OK, 'unknown flag "HIDDEN"', 1),
        ("unknown level", 'A_KEY string - OFTEN - "x"\n', SIDE_OK, 'unknown level "OFTEN"', 1),
        ("PATH on an int", 'A_KEY int PATH SELDOM - "1"\n', SIDE_OK, "flag PATH is for string records", 1),
        ("RANGED on a plain int", 'A_KEY int RANGED SELDOM 0..9 "1"\n', SIDE_OK, "flag RANGED", 1),
        ("ranged kind without RANGED", 'A_KEY ranged_int - SELDOM 0..9 "1"\n', SIDE_OK, "flag RANGED", 1),
        ("range on a plain kind", 'A_KEY int - SELDOM 0..9 "1"\n', SIDE_OK, "a range is given", 1),
        ("range upside down", 'A_KEY ranged_int RANGED SELDOM 9..0 "5"\n', SIDE_OK, "minimum above its maximum", 1),
        ("value out of range", 'A_KEY ranged_int RANGED SELDOM 0..9 "10"\n', SIDE_OK, "outside its range", 1),
        ("double out of range", 'A_KEY ranged_double RANGED SELDOM 0..1 "1.5"\n', SIDE_OK, "outside its range", 1),
        ("int beyond 32 bits", 'A_KEY int - SELDOM - "2147483648"\n', SIDE_OK, "does not fit", 1),
        ("product beyond 32 bits", 'A_KEY int - SELDOM - "65536*65536"\n', SIDE_OK, "does not fit", 1),
        ("int text with spaces", 'A_KEY int - SELDOM - "10 * 2"\n', SIDE_OK, "integer text", 1),
        ("bool text", 'A_KEY bool - SELDOM - "yes"\n', SIDE_OK, "boolean text", 1),
        ("double text", 'A_KEY double - SELDOM - "fast"\n', SIDE_OK, "not a finite decimal number", 1),
        ("text too long", 'A_KEY string - SELDOM - "' + "x" * 281 + '"\n', SIDE_OK, "more than 280", 1),
        ("tab in a text", 'A_KEY string - SELDOM - "a\\tb"\n', SIDE_OK, "neither printable", 1),
        ("text NULL", 'A_KEY string - SELDOM - "NULL"\n', SIDE_OK, '"NULL"', 1),
        ("text line that looks like a row", 'A_KEY string - SELDOM - "a,\\n  b,\\nc"\n', SIDE_OK,
         "begins with a letter", 1),
        ("unknown escape", 'A_KEY string - SELDOM - "a\\qb"\n', SIDE_OK, "unknown escape", 1),
        ("bare quote in a text", 'A_KEY string - SELDOM - "a"b"\n', SIDE_OK, "double quote", 1),
        ("CONST with RESTART", 'A_KEY string CONST,RESTART SELDOM - "x"\n', SIDE_OK, "CONST record", 1),
        ("key with a dash", 'A-KEY string - SELDOM - "x"\n', SIDE_OK, "is not 2 to 56", 1),
        ("missing text", "A_KEY string - SELDOM -\n", SIDE_OK, "expected KEY", 1),
        ("duplicate key", 'A_KEY -\n\nA_KEY string - SELDOM - "x"\n', SIDE_OK, "repeats A_KEY", 3),
        ("duplicate up to case", 'A_KEY -\na_key -\n', SIDE_OK, "repeats A_KEY", 2),
        ("metaknob not a string", "IsMaster bool - SELDOM - \"false\"\n",
         '[metaknobs ROLE]\nExecute bool - SELDOM - "true"\n', "must be a string record", 2),
        ("subsystem kind differs", "IsMaster bool - SELDOM - \"false\"\n",
         '[subsystem MASTER]\nIsMaster int - SELDOM - "1"\n', "bool in the main table", 2),
        ("record before a section", "IsMaster -\n", 'IsMaster bool - SELDOM - "true"\n', "before the first", 1),
        ("subsystem row without a default", "IsMaster -\n",
         '[subsystem MASTER]\nIsMaster bool CONST SELDOM - "true"\nMASTER_ONLY -\n', "MASTER_ONLY has none", 3),
        ("metaknob without a default", "IsMaster -\n", '[metaknobs ROLE]\nExecute -\n', "Execute has none", 2),
    ]

    def test_each_fault_is_reported_with_its_file_and_line(self):
        for what, defaults, side, message, line in self.CASES:
            with self.subTest(what):
                run = GeneratorRun(self, defaults, side)
                faulty = run.side if side is not SIDE_OK else run.defaults
                self.assertEqual(run.status, 1)
                self.assertIn(f"{faulty}:{line}: ", run.err)
                self.assertIn(message, run.err)
                self.assertFalse(run.header.exists(), "no header is written from faulty data")
                self.assertFalse(run.figures.exists(), "no figures are written from faulty data")

    def test_every_fault_of_a_file_is_reported_at_once(self):
        run = GeneratorRun(self, 'A_KEY bool - SELDOM - "yes"\nB_KEY int - SELDOM - "x"\n')
        self.assertEqual(run.status, 1)
        self.assertIn(f"{run.defaults}:1: ", run.err)
        self.assertIn(f"{run.defaults}:2: ", run.err)


class WritesTheTables(unittest.TestCase):
    DEFAULTS = "\n".join([
        "# comment lines and blank lines are skipped",
        'b_key int - SELDOM - "5*1024"',
        'A_KEY bool - SELDOM - "$(OTHER)"',
        "A_B -",
        'Ab string PATH,NORECONFIG EXPERT - "$(LOG)/a \\"b\\"\\n c"',
        'Z_LAST ranged_double RANGED SELDOM 0.00001..1.7976931348623157e308 "1e10"',
        'z_MORE string - SELDOM - "f(\\n  x\\n)"',
        'A1 ranged_int RANGED,RESTART SELDOM -1..9 "-1"',
        'IsMaster bool CONST SELDOM - "True"',
        "",
    ])

    def test_rows_are_sorted_with_values_derived_from_their_texts(self):
        run = GeneratorRun(self, self.DEFAULTS)
        self.assertEqual(run.status, 0, run.err)
        header = run.header_text()
        keys = [line.split('"')[1] for line in header.split("defaults[] = {\n")[1].split("};")[0].splitlines()]
        self.assertEqual(keys, ["A1", "A_B", "A_KEY", "Ab", "b_key", "IsMaster", "Z_LAST", "z_MORE"])
        self.assertIn('{"A_B", nullptr}', header)
        self.assertIn('bool_value def_A_KEY = {"$(OTHER)", 0x2, false};', header)
        self.assertIn('int_value def_b_key = {"5*1024", 0x1, 5120};', header)
        self.assertIn('ranged_int_value def_A1 = {"-1", 0x1011, -1, -1, 9};', header)
        self.assertIn('string_value def_Ab = {"$(LOG)/a \\"b\\"\\n c", 0x32020};', header)
        self.assertIn('{"1e10", 0x13, 10000000000.0, 1e-05, 1.7976931348623157e+308};', header)
        self.assertIn('bool_value def_MASTER$IsMaster = {"true", 0x8002, true};', header)
        self.assertIn('string_value def_$ROLE$Execute = {"DAEMON_LIST = STARTD", 0x0};', header)

    def test_figures_are_counted_from_the_data(self):
        run = GeneratorRun(self, self.DEFAULTS)
        self.assertEqual(run.status, 0, run.err)
        figures = dict(line[len("set(TARVOK_DEFAULTS_"):-1].split(" ", 1)
                       for line in run.figures_text().splitlines() if line.startswith("set("))
        self.assertEqual(figures, {
            "ROWS": '"8"', "ROWS_WITH_A_DEFAULT": '"7"', "ROWS_WITHOUT_A_DEFAULT": '"1"',
            "SUBSYSTEM_TABLES": '"1"', "METAKNOB_TABLES": '"1"',
            "LAST_KEY": '"z_MORE"', "LAST_KEYS_PREFIX": '"z_"', "KEYS_WITH_LAST_KEYS_PREFIX": '"2"',
            "PERL_INPUT_LINES": '"11"', "CONTINUATION_LINES": '"3"',
            "MULTI_LINE_DEFAULTS": '"Ab spans 2 lines and z_MORE 3"',
        })

    def test_check_mode_accepts_only_the_files_it_would_write(self):
        run = GeneratorRun(self, self.DEFAULTS)
        self.assertEqual(run.rerun(check=True).status, 0, run.err)
        for written, tampered in ((run.header, "5121"), (run.figures, '"9"')):
            with self.subTest(written.name):
                original = written.read_text()
                written.write_text(original.replace("5120", tampered).replace('"8"', tampered))
                self.assertEqual(run.rerun(check=True).status, 1)
                self.assertIn(f"{written}: differs", run.err)
                written.unlink()
                self.assertEqual(run.rerun(check=True).status, 1)
                written.write_text(original)
        self.assertEqual(run.rerun(check=True).status, 0, run.err)


class FillsTheTemplate(unittest.TestCase):
    def test_the_header_is_the_template_after_its_own_comment_with_the_placeholders_filled(self):
        template = "// the template's own comment, TEMPLATE-ONLY\n\n// top\n// @FLAG_WORD_CONSTANTS@\nmiddle\n// @TABLES@\nend\n"
        run = GeneratorRun(self, 'A_KEY int - SELDOM - "5"\n', template=template)
        self.assertEqual(run.status, 0, run.err)
        header = run.header_text()
        self.assertTrue(header.startswith("// top\n// The flag word of a default record.\n"), header[:80])
        self.assertIn("}  // namespace type_codes\nmiddle\n// defaults: 1 rows\n", header)
        self.assertTrue(header.endswith("metaknobsets_count};\nend\n"), header[-80:])
        self.assertNotIn("TEMPLATE-ONLY", header)

    def test_a_template_without_each_placeholder_once_is_refused(self):
        cases = [
            ("no own comment", "// @FLAG_WORD_CONSTANTS@\n// @TABLES@\n", "must stand once"),
            ("tables missing", "// own\n\n// @FLAG_WORD_CONSTANTS@\n", "@TABLES@"),
            ("constants twice", "// own\n\n// @FLAG_WORD_CONSTANTS@\n// @FLAG_WORD_CONSTANTS@\n// @TABLES@\n",
             "2 times"),
            ("unknown placeholder", "// own\n\n// @FLAG_WORD_CONSTANTS@\n// @TABLES@\n// @ROWS@\n",
             "unknown placeholder"),
        ]
        for what, template, message in cases:
            with self.subTest(what):
                run = GeneratorRun(self, 'A_KEY int - SELDOM - "5"\n', template=template)
                self.assertEqual(run.status, 1)
                self.assertIn(f"{run.template}: ", run.err)
                self.assertIn(message, run.err)
                self.assertFalse(run.header.exists())


if __name__ == "__main__":
    unittest.main()
