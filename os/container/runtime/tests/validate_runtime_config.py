"""Validates a bundle's config.json against the OCI runtime-spec configuration schema.

Usage: validate_runtime_config.py CONFIG_JSON [SCHEMA_DIR]
Exit status: 0 valid, 1 invalid (the errors are printed), 77 when the schema or the jsonschema
module is not installed.
"""
import json
import os
import sys

SCHEMA_DIR = "/usr/share/gocode/src/github.com/opencontainers/runtime-spec/schema"


def main():
    config_path = sys.argv[1]
    schema_dir = sys.argv[2] if len(sys.argv) > 2 else SCHEMA_DIR
    schema_path = os.path.join(schema_dir, "config-schema.json")
    try:
        import jsonschema
    except ImportError:
        print("python3-jsonschema is not installed")
        return 77
    if not os.path.exists(schema_path):
        print("runtime-spec schema not found at " + schema_dir)
        return 77
    with open(schema_path) as f:
        schema = json.load(f)
    with open(config_path) as f:
        config = json.load(f)
    resolver = jsonschema.RefResolver("file://" + schema_dir + "/", schema)
    validator = jsonschema.Draft4Validator(schema, resolver=resolver)
    errors = sorted(validator.iter_errors(config), key=lambda e: list(e.path))
    for e in errors:
        print("/".join(str(p) for p in e.path) + ": " + e.message)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
