"""Schema loader: reads the XSD files of one schema set into a small model.

Only the XML Schema features that the V2G schema sets use are modelled:
global/local elements (ref, type, inline types), substitution groups, abstract
elements and types, complex types with sequence/choice/any particles,
attributes, simple content, complexContent extension, mixed content, and
simple types derived by restriction with enumeration, range and length facets.
"""
import os
import xml.etree.ElementTree as ET

XS = "http://www.w3.org/2001/XMLSchema"
UNBOUNDED = -1

# Built-in types: name -> (base builtin, min, max). Integer ranges follow XML Schema.
BUILTINS = {
    "anySimpleType": (None, None, None),
    "string": ("anySimpleType", None, None),
    "normalizedString": ("string", None, None),
    "token": ("normalizedString", None, None),
    "NCName": ("token", None, None),
    "ID": ("NCName", None, None),
    "IDREF": ("NCName", None, None),
    "language": ("token", None, None),
    "NMTOKEN": ("token", None, None),
    "anyURI": ("anySimpleType", None, None),
    "boolean": ("anySimpleType", None, None),
    "base64Binary": ("anySimpleType", None, None),
    "hexBinary": ("anySimpleType", None, None),
    "decimal": ("anySimpleType", None, None),
    "integer": ("decimal", None, None),
    "long": ("integer", -(1 << 63), (1 << 63) - 1),
    "int": ("long", -(1 << 31), (1 << 31) - 1),
    "short": ("int", -(1 << 15), (1 << 15) - 1),
    "byte": ("short", -128, 127),
    "nonNegativeInteger": ("integer", 0, None),
    "positiveInteger": ("nonNegativeInteger", 1, None),
    "unsignedLong": ("nonNegativeInteger", 0, (1 << 64) - 1),
    "unsignedInt": ("unsignedLong", 0, (1 << 32) - 1),
    "unsignedShort": ("unsignedInt", 0, 65535),
    "unsignedByte": ("unsignedShort", 0, 255),
}


class QName(tuple):
    """(uri, local) with EXI ordering helpers."""
    def __new__(cls, uri, local):
        return tuple.__new__(cls, (uri, local))

    @property
    def uri(self):
        return self[0]

    @property
    def local(self):
        return self[1]

    def sort_key(self):
        # EXI sorts qualified names by local name first, then by namespace.
        return (self[1], self[0])


class SimpleType:
    def __init__(self, name):
        self.name = name          # QName or None (anonymous)
        self.base = None          # QName of the base type
        self.inline_base = None   # anonymous base SimpleType
        self.facets = {}          # facet name -> value (last wins)
        self.enums = []


class Attribute:
    def __init__(self, name, type_ref, required, inline_type=None):
        self.name = name          # QName
        self.type = type_ref      # QName of the simple type
        self.inline_type = inline_type
        self.required = required


class Particle:
    """kind: 'element' | 'sequence' | 'choice' | 'any'."""
    def __init__(self, kind, min_occurs=1, max_occurs=1):
        self.kind = kind
        self.min = min_occurs
        self.max = max_occurs
        self.children = []
        self.element = None       # ElementDecl for kind 'element'
        self.namespace = None     # wildcard constraint for kind 'any'


class ElementDecl:
    def __init__(self, name, is_global):
        self.name = name          # QName
        self.is_global = is_global
        self.type = None          # QName of type, or None with inline
        self.inline_complex = None
        self.inline_simple = None
        self.abstract = False
        self.subst_head = None    # QName of the head element
        self.nillable = False


class ComplexType:
    def __init__(self, name):
        self.name = name          # QName or None
        self.abstract = False
        self.mixed = False
        self.attributes = []
        self.particle = None
        self.simple_content = None  # QName of the simple content's type
        self.base = None            # QName of the extended complex type
        self.derivation = None      # 'extension' for complexContent


class Schema:
    def __init__(self):
        self.elements = {}        # QName -> global ElementDecl
        self.complex_types = {}
        self.simple_types = {}
        self.files = []           # loaded file paths in load order
        self.local_elements = []  # all local ElementDecls in document order
        self.order = []           # global element names in document order


def _occurs(node, attr, default):
    v = node.get(attr)
    if v is None:
        return default
    if v == "unbounded":
        return UNBOUNDED
    return int(v)


class _Loader:
    def __init__(self, schema):
        self.s = schema
        self.loaded = set()

    def load(self, path):
        path = os.path.normpath(path)
        if path in self.loaded:
            return
        self.loaded.add(path)
        nsmap = {}
        for event, item in ET.iterparse(path, events=("start-ns",)):
            prefix, uri = item
            nsmap.setdefault(prefix, uri)
        root = ET.parse(path).getroot()
        self.s.files.append(path)
        ctx = {
            "tns": root.get("targetNamespace", ""),
            "ns": nsmap,
            "efd": root.get("elementFormDefault", "unqualified") == "qualified",
            "afd": root.get("attributeFormDefault", "unqualified") == "qualified",
        }
        for child in root:
            tag = self._tag(child)
            if tag in ("import", "include"):
                loc = child.get("schemaLocation")
                if loc:
                    self.load(os.path.join(os.path.dirname(path), loc))
            elif tag == "element":
                e = self._element(child, ctx, True)
                self.s.elements[e.name] = e
                self.s.order.append(e.name)
            elif tag == "complexType":
                ct = self._complex(child, ctx, QName(ctx["tns"], child.get("name")))
                self.s.complex_types[ct.name] = ct
            elif tag == "simpleType":
                st = self._simple(child, ctx, QName(ctx["tns"], child.get("name")))
                self.s.simple_types[st.name] = st

    @staticmethod
    def _tag(node):
        t = node.tag
        if not isinstance(t, str):
            return ""
        if t.startswith("{" + XS + "}"):
            return t[len(XS) + 2:]
        return ""

    def _qref(self, text, ctx):
        if ":" in text:
            prefix, local = text.split(":", 1)
        else:
            prefix, local = "", text
        uri = ctx["ns"].get(prefix, "")
        return QName(uri, local)

    def _element(self, node, ctx, is_global):
        if node.get("ref"):
            raise AssertionError("ref handled by the particle reader")
        qualified = is_global or node.get("form", "qualified" if ctx["efd"] else "unqualified") == "qualified"
        e = ElementDecl(QName(ctx["tns"] if qualified else "", node.get("name")), is_global)
        e.abstract = node.get("abstract") == "true"
        e.nillable = node.get("nillable") == "true"
        if node.get("type"):
            e.type = self._qref(node.get("type"), ctx)
        if node.get("substitutionGroup"):
            e.subst_head = self._qref(node.get("substitutionGroup"), ctx)
        for c in node:
            tag = self._tag(c)
            if tag == "complexType":
                e.inline_complex = self._complex(c, ctx, None)
            elif tag == "simpleType":
                e.inline_simple = self._simple(c, ctx, None)
        if e.type is None and e.inline_complex is None and e.inline_simple is None:
            e.type = QName(XS, "anyType")
        if not is_global:
            self.s.local_elements.append(e)
        return e

    def _particle(self, node, ctx):
        tag = self._tag(node)
        p = Particle(tag, _occurs(node, "minOccurs", 1), _occurs(node, "maxOccurs", 1))
        if tag == "element":
            if node.get("ref"):
                p.element = ("ref", self._qref(node.get("ref"), ctx))
            else:
                p.element = self._element(node, ctx, False)
        elif tag in ("sequence", "choice"):
            for c in node:
                if self._tag(c) in ("element", "sequence", "choice", "any"):
                    p.children.append(self._particle(c, ctx))
        elif tag == "any":
            p.namespace = node.get("namespace", "##any")
        else:
            raise ValueError("unsupported particle " + tag)
        return p

    def _attributes(self, node, ctx, ct):
        for c in node:
            if self._tag(c) == "attribute":
                qualified = c.get("form", "qualified" if ctx["afd"] else "unqualified") == "qualified"
                name = QName(ctx["tns"] if qualified else "", c.get("name"))
                inline = None
                tref = None
                if c.get("type"):
                    tref = self._qref(c.get("type"), ctx)
                else:
                    for cc in c:
                        if self._tag(cc) == "simpleType":
                            inline = self._simple(cc, ctx, None)
                    if inline is None:
                        tref = QName(XS, "anySimpleType")
                ct.attributes.append(Attribute(name, tref, c.get("use") == "required", inline))
            elif self._tag(c) == "anyAttribute":
                raise ValueError("anyAttribute is not supported")

    def _complex(self, node, ctx, name):
        ct = ComplexType(name)
        ct.abstract = node.get("abstract") == "true"
        ct.mixed = node.get("mixed") == "true"
        for c in node:
            tag = self._tag(c)
            if tag in ("sequence", "choice"):
                ct.particle = self._particle(c, ctx)
            elif tag == "complexContent":
                if c.get("mixed") == "true":
                    ct.mixed = True
                for d in c:
                    dtag = self._tag(d)
                    if dtag == "extension":
                        ct.base = self._qref(d.get("base"), ctx)
                        ct.derivation = "extension"
                        for e in d:
                            if self._tag(e) in ("sequence", "choice"):
                                ct.particle = self._particle(e, ctx)
                        self._attributes(d, ctx, ct)
                    elif dtag:
                        raise ValueError("unsupported complexContent " + dtag)
            elif tag == "simpleContent":
                for d in c:
                    if self._tag(d) == "extension":
                        ct.simple_content = self._qref(d.get("base"), ctx)
                        self._attributes(d, ctx, ct)
                    elif self._tag(d):
                        raise ValueError("unsupported simpleContent " + self._tag(d))
        self._attributes(node, ctx, ct)
        return ct

    def _simple(self, node, ctx, name):
        st = SimpleType(name)
        for c in node:
            tag = self._tag(c)
            if tag == "restriction":
                if c.get("base"):
                    st.base = self._qref(c.get("base"), ctx)
                for f in c:
                    ftag = self._tag(f)
                    if ftag == "simpleType":
                        st.inline_base = self._simple(f, ctx, None)
                    elif ftag == "enumeration":
                        st.enums.append(f.get("value"))
                    elif ftag:
                        st.facets[ftag] = f.get("value")
            elif tag in ("list", "union"):
                raise ValueError("unsupported simple type " + tag)
        return st


def load(paths):
    s = Schema()
    ld = _Loader(s)
    for p in paths:
        ld.load(p)
    # Resolve element refs in particles to the global declarations.
    def fix(p):
        if p is None:
            return
        if p.kind == "element" and isinstance(p.element, tuple):
            p.element = s.elements[p.element[1]]
        for c in p.children:
            fix(c)
    for ct in s.complex_types.values():
        fix(ct.particle)
    for e in list(s.elements.values()) + s.local_elements:
        if e.inline_complex is not None:
            fix(e.inline_complex.particle)
    return s
