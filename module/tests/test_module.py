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


if __name__ == "__main__":
    unittest.main()
