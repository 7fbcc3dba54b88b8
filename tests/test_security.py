"""The nine finding lists of "security_analysis": risky calls by dotted name,
SQL and HTML in strings, and literals that look like embedded secrets."""
import textwrap

import pytest

import quorvel_utils as q

LISTS = ["sql_injection_risks", "xss_risks", "path_traversal_risks", "pickle_usage",
         "shell_injection_risks", "hardcoded_secrets", "unsafe_random_usage",
         "unsafe_deserialization", "weak_crypto_usage"]


def findings(body, header="def f():"):
    src = header + "\n" + textwrap.indent(textwrap.dedent(body), "    ")
    record = q.analyze_python_code(src, None)["functions"]["f"]["security_analysis"]
    assert list(record)[:9] == LISTS
    # only the non-empty lists, so each case also says that nothing else fired
    return {k: record[k] for k in LISTS if record[k]}


@pytest.mark.parametrize("stmt, expected", [
    ("cursor.execute(q)", {"sql_injection_risks": ["Potential SQL injection in: cursor.execute"]}),
    ("self.cursor.executemany(q, rows)",
     {"sql_injection_risks": ["Potential SQL injection in: self.cursor.executemany"]}),
    ("db.execute(q)", {}),
    ("db.query(M)", {}),
    ("User.objects.raw(s)", {}),
    ("subprocess.run(cmd, shell=True)",
     {"shell_injection_risks": ["Potential shell injection in: subprocess.run"]}),
    ("os.popen(c)", {"shell_injection_risks": ["Potential shell injection in: os.popen"]}),
    ("os.system(c)", {"shell_injection_risks": ["Potential shell injection in: os.system"]}),
    ("subprocess.check_output(c)", {}),
    ("pickle.loads(b)", {"pickle_usage": ["Unsafe deserialization: pickle.loads"]}),
    ("data = dill.load(fh)", {"pickle_usage": ["Unsafe deserialization: dill.load"]}),
    ("random.randint(1, 6)", {"unsafe_random_usage": ["Cryptographically weak random: random.randint"]}),
    ("secrets.choice(x)", {}),
    ("yaml.load(s)", {"unsafe_deserialization": ["Unsafe deserialization: yaml.load"]}),
    ("yaml.safe_load(s)", {}),
    ("eval(s)", {}),
    ("exec(s)", {}),
    ("hashlib.md5(b)", {"weak_crypto_usage": ["Weak cryptography: hashlib.md5"]}),
    ("c = Crypto.Cipher.DES.new(k)", {"weak_crypto_usage": ["Weak cryptography: Crypto.Cipher.DES.new"]}),
    ("md5(b)", {}),
    # entries are substrings of the whole name, wherever they start
    ("kos.systemctl(x)", {"shell_injection_risks": ["Potential shell injection in: kos.systemctl"]}),
    ("app.xyaml.loader(s)", {"unsafe_deserialization": ["Unsafe deserialization: app.xyaml.loader"]}),
    ("a.b.c.RC4.x(k)", {"weak_crypto_usage": ["Weak cryptography: a.b.c.RC4.x"]}),
    ("random_random(x)", {}),
    # the groups are independent: one call can land in several lists
    ("conn.cursor.execute.hashlib.sha1(x)",
     {"sql_injection_risks": ["Potential SQL injection in: conn.cursor.execute.hashlib.sha1"],
      "weak_crypto_usage": ["Weak cryptography: conn.cursor.execute.hashlib.sha1"]}),
])
def test_risky_calls(stmt, expected):
    assert findings(stmt + "\n") == expected


@pytest.mark.parametrize("stmt, count", [
    ("os.path.join(base, name, other)", 1),   # one message per call
    ("p = os.path.join('a', 'b')", 0),
    ("os.path.join('a', cfg.root)", 1),
    ("os.path.join('a', parts[0])", 1),
    ("os.path.join('a', f(x), 'b')", 0),       # a call is not a variable
    ("os.path.join(*parts)", 0),
    ("open(p)", 0),                            # "open(" never occurs in a dotted name
])
def test_path_traversal(stmt, count):
    risks = findings(stmt + "\n").get("path_traversal_risks", [])
    assert risks == ["Potential path traversal in: os.path.join"] * count


@pytest.mark.parametrize("name, expected", [
    # Parsed names never hold "(", "=" or a space, but a hand-built tree's may:
    # then the entries that hold one match as written.
    ("compile(x", {"unsafe_deserialization": ["Unsafe deserialization: compile(x"]}),
    ("run shell=True", {"shell_injection_risks": ["Potential shell injection in: run shell=True"]}),
    ("open(p", {}),  # a path call, but its only argument is a literal
])
def test_call_names_of_hand_built_trees(edit_parsed, name, expected):
    src = "def f():\n    g('a')\n"
    edit_parsed(src, lambda tree: setattr(tree.body[0].body[0].value.func, "id", name))
    record = q.analyze_python_code(src, None)["functions"]["f"]["security_analysis"]
    assert {k: record[k] for k in LISTS if record[k]} == expected


@pytest.mark.parametrize("body", [
    "return eval(s)\n",
    "x += pickle.loads(b)\n",
    "f(os.system(c))\n",
    "x = [pickle.loads(b)]\n",
    "x: str = 'password=hunter2'\n",
    "try:\n    pass\nexcept E:\n    os.system(c)\nfinally:\n    os.system(c)\n",
    "match v:\n    case 1:\n        os.system(c)\n",
    "def g():\n    os.system(c)\n",
])
def test_only_top_level_values_of_visited_statements(body):
    assert findings(body) == {}


def test_async_blocks_are_not_scanned():
    body = "async for x in y:\n    os.system(c)\nasync with m:\n    os.system(c)\n"
    assert findings(body, header="async def f():") == {}


def test_blocks_and_order_of_findings():
    body = """\
        if a:
            os.system(c)
        else:
            pickle.load(fh)
        for x in y:
            os.system(c)
        while b:
            random.choice(x)
        with m:
            os.system(d)
        try:
            pass
        except E:
            pass
        else:
            random.random()
        """
    assert findings(body) == {
        "pickle_usage": ["Unsafe deserialization: pickle.load"],
        "shell_injection_risks": ["Potential shell injection in: os.system"] * 3,
        "unsafe_random_usage": ["Cryptographically weak random: random.choice",
                                "Cryptographically weak random: random.random"],
    }


@pytest.mark.parametrize("stmt, count", [
    ("q = 'select * from t where id=' + uid", 1),
    ("q = 'SELECT x FROM t WHERE y=%s' % args", 1),
    ("q = 'hello ' + name", 0),
    ("q = prefix + ' where x'", 1),
    ("q = 'delete' + 'from'", 1),           # at most one per operation
    ("q = 'a' + b + ' from t'", 1),         # the right operand of the outer +
    ("q = 'select ' + b + 'c'", 0),         # the literal sits in the inner operation
    ("q = b'select ' + x", 0),
    ("q = '\u017felect a' + x", 1),         # long s upper-cases to S
    ("q = '\\udc80 insert into' + x", 1),   # a lone surrogate does not stop the check
    ("return 'select ' + x", 0),
])
def test_sql_in_string_concatenation(stmt, count):
    risks = findings(stmt + "\n").get("sql_injection_risks", [])
    assert risks == ["String concatenation in SQL context"] * count


@pytest.mark.parametrize("stmt, expected", [
    ('f"<b>{x}</b>"', {"xss_risks": ["F-string with HTML content"] * 2}),
    ('q = f"SELECT {a} FROM t WHERE {b}"', {"sql_injection_risks": ["F-string in SQL context"]}),
    ('q = f"{a} from {b} where"', {}),       # only the first four keywords count here
    ('h = f"<p>delete {x}"',
     {"sql_injection_risks": ["F-string in SQL context"], "xss_risks": ["F-string with HTML content"]}),
    ('f"{a > b}"', {}),                       # a formatted part is not literal text
    ('f"update {t} set" f"<br>"',
     {"sql_injection_risks": ["F-string in SQL context"], "xss_risks": ["F-string with HTML content"]}),
])
def test_fstrings(stmt, expected):
    assert findings(stmt + "\n") == expected


@pytest.mark.parametrize("literal, prefix", [
    ("'myTokenValue123'", "myTokenV"),
    ("'token=1234'", "token=12"),
    ('"""The password goes here."""', "The pass"),     # docstrings too
    ("'abcdefghijklmnop'", None),                       # no secret word
    ("'tokenvaluexyz'", None),                          # no special character, no mix
    ("'TOKENVALUE99'", None),                           # digits and upper case only
    ("'api_key'", None),                                # 8 bytes or fewer
    ("'key=1234'", None),
    ("b'password=1234'", None),
    ("12345678901", None),
    ("'\u212aey-abcdefg'", "\u212aey-ab"),              # Kelvin sign lower-cases to k
    ("'Secret\u0663abcdef'", "Secret\u0663"),           # Arabic-Indic digit is numeric
    ("'a\u00e9\u00e9\u00e9\u00e9 password'", "a\u00e9\u00e9\u00e9"),  # cut back to a whole character
    ("'\\udc80\\udc80\\udc80 password'", "\udc80\udc80"),
])
def test_hardcoded_secrets(literal, prefix):
    secrets = findings(f"token = {literal}\n").get("hardcoded_secrets", [])
    assert secrets == ([] if prefix is None else [f"Potential hardcoded secret: {prefix}..."])


def test_secrets_and_duplicates_are_all_kept():
    body = "x = 'password: 1'\ny = 'password: 1'\nos.system(c)\nos.system(c)\n"
    assert findings(body) == {
        "shell_injection_risks": ["Potential shell injection in: os.system"] * 2,
        "hardcoded_secrets": ["Potential hardcoded secret: password..."] * 2,
    }


def test_method_bodies_are_scanned():
    src = "class C:\n    def m(self):\n        '''Reads the api token.'''\n        self.cursor.execute(q)\n"
    record = q.analyze_python_code(src, None)["classes"]["C"]["methods"]["m"]["security_analysis"]
    assert record["sql_injection_risks"] == ["Potential SQL injection in: self.cursor.execute"]
    assert record["hardcoded_secrets"] == ["Potential hardcoded secret: Reads th..."]
