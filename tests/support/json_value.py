# Prints what a Python expression gives for a JSON file, the way a script
# reads the file: json_value.py FILE EXPRESSION, the document bound to `d`.
# Strict: the file must be UTF-8 and no string may hold a raw control
# character (the json module's strict mode, its default).
import json
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
print(eval(sys.argv[2]))
