import gc
import importlib.util
import sys
import unittest

import quorvane_mcp


class ModuleDefinitionTest(unittest.TestCase):
    def test_version_and_attribute(self):
        self.assertEqual(quorvane_mcp.version(), "0.1.0")
        self.assertEqual(quorvane_mcp.__version__, "0.1.0")
        self.assertIsNot(quorvane_mcp.version(), quorvane_mcp.version() + "")

    def test_version_takes_no_arguments(self):
        with self.assertRaises(TypeError):
            quorvane_mcp.version(1)
        with self.assertRaises(TypeError):
            quorvane_mcp.version(x=1)

    def test_docstrings_follow_the_signature_convention(self):
        self.assertIn("quorvane_mcp", quorvane_mcp.__doc__)
        self.assertTrue(quorvane_mcp.version.__doc__.startswith("Return the package version"))
        self.assertEqual(quorvane_mcp.version.__text_signature__, "()")

    def test_each_import_releases_what_it_took(self):
        # Each execution of the module definition makes a fresh module whose functions hold
        # its name; once the modules are gone the name's references must be back where they
        # were.
        spec = importlib.util.find_spec("quorvane_mcp")
        name = spec.name

        def instantiate():
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            self.assertEqual(module.version(), "0.1.0")

        instantiate()  # anything cached on first use stays out of the count
        gc.collect()
        before = sys.getrefcount(name)
        for _ in range(50):
            instantiate()
        gc.collect()
        self.assertEqual(sys.getrefcount(name) - before, 0)


if __name__ == "__main__":
    unittest.main()
