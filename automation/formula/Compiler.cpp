// Compiling token arrays into expression trees over the engine's node pool:
// one handler per family of tokens, the definitions (shared and array
// formulas, names) compiled once for every cell that uses them.
#include "automation/formula/EngineImpl.h"

#include <algorithm>
#include <optional>

#include "automation/Codepage.h"
#include "automation/Grid.h"
#include "automation/formula/TokenCodes.h"

namespace vexa::formula {

// One token array on its way to a tree: its readers, the stack of operands
// and the handlers. A handler returns nothing to go on with the next token,
// or the compiled root (-1 refused) to end there.
struct FormulaEngine::Impl::Compiler {
  using Step = std::optional<std::int32_t>;
  static constexpr std::nullopt_t next = std::nullopt;

  Impl& m;
  std::span<const std::uint8_t> rgce;
  const CellAddress& host;
  ParseState& ps;
  const bool isName;
  const References refs;
  Reader r;
  Reader x;
  std::vector<std::uint32_t> st;
  const bool b8;
  int externalIxti = -1;  // the EXTERNSHEET index of the last 3-D reference to another workbook

  Compiler(Impl& impl, std::span<const std::uint8_t> tokens, std::span<const std::uint8_t> extra,
           const CellAddress& at, ParseState& state, bool name, References references)
      : m(impl),
        rgce(tokens),
        host(at),
        ps(state),
        isName(name),
        refs(references),
        r{tokens.data(), tokens.size()},
        x{extra.data(), extra.size()},
        b8(impl.biff == 8) {}

  std::int32_t fail(const char* why = "повреждённая формула") {
    ps.refuse(why);
    return -1;
  }
  bool popN(int n, Node& node) {
    if (n < 0 || static_cast<int>(st.size()) < n) return false;
    node.nk = static_cast<std::uint16_t>(n);
    node.k0 = static_cast<std::uint32_t>(m.kids.size());
    for (size_t k = st.size() - n; k < st.size(); ++k) m.kids.edit().push_back(st[k]);
    st.resize(st.size() - n);
    return true;
  }
  // Row and column offsets as stored: signed 16-bit (BIFF5: 14-bit) rows, 8-bit columns.
  int rowOffset(int raw) const {
    return b8 ? static_cast<std::int16_t>(raw) : ((raw & ptg::kBiff5RowSign) ? raw - ptg::kBiff5RowSpan : raw);
  }
  static int colOffset(int raw) { return static_cast<int>(static_cast<std::int8_t>(raw & 0xFF)); }
  // One component: absolute, or when flagged relative an offset (bit set
  // in `rel`), as stored or from the host cell.
  void comp(References mode, bool flagged, int raw, bool row, int& out, std::uint8_t& rel, std::uint8_t bit) const {
    const int absolute = row ? raw : (raw & 0xFF);
    if (mode == References::Absolute || !flagged) {
      out = absolute;
      return;
    }
    // From the host, the offset resolves back to the same cell: resolve()
    // wraps host + offset within the grid, and the stored value lies inside it.
    out = mode == References::Offsets ? (row ? rowOffset(raw) : colOffset(raw))
                                      : absolute - (row ? host.row : host.column);
    rel |= bit;
  }
  // Reads a cell reference (row, column) in this version's layout.
  void readCell(References mode, Area& a, std::uint8_t& rel) {
    int rw, c;
    bool rowRel, colRel;
    if (b8) {
      rw = r.u16();
      int cf = r.u16();
      rowRel = cf & ptg::kRowRelative, colRel = cf & ptg::kColumnRelative;
      c = cf & ptg::kAddressMask;
    } else {
      rw = r.u16();
      c = r.u8();
      rowRel = rw & ptg::kRowRelative, colRel = rw & ptg::kColumnRelative;
      rw &= ptg::kAddressMask;
    }
    comp(mode, rowRel, rw, true, a.r1, rel, 1);
    comp(mode, colRel, c, false, a.c1, rel, 2);
    a.r2 = a.r1, a.c2 = a.c1;
    if (rel & 1) rel |= 4;
    if (rel & 2) rel |= 8;
  }
  void readArea(References mode, Area& a, std::uint8_t& rel) {
    int rw1, rw2, c1, c2;
    bool rr1, rr2, cr1, cr2;
    if (b8) {
      rw1 = r.u16(), rw2 = r.u16();
      int cf1 = r.u16(), cf2 = r.u16();
      rr1 = cf1 & ptg::kRowRelative, cr1 = cf1 & ptg::kColumnRelative;
      rr2 = cf2 & ptg::kRowRelative, cr2 = cf2 & ptg::kColumnRelative;
      c1 = cf1 & ptg::kAddressMask, c2 = cf2 & ptg::kAddressMask;
    } else {
      int w1 = r.u16(), w2 = r.u16();
      c1 = r.u8(), c2 = r.u8();
      rr1 = w1 & ptg::kRowRelative, cr1 = w1 & ptg::kColumnRelative;
      rr2 = w2 & ptg::kRowRelative, cr2 = w2 & ptg::kColumnRelative;
      rw1 = w1 & ptg::kAddressMask, rw2 = w2 & ptg::kAddressMask;
    }
    comp(mode, rr1, rw1, true, a.r1, rel, 1);
    comp(mode, cr1, c1, false, a.c1, rel, 2);
    comp(mode, rr2, rw2, true, a.r2, rel, 4);
    comp(mode, cr2, c2, false, a.c2, rel, 8);
    if (rel == 0) {
      if (a.r1 > a.r2) std::swap(a.r1, a.r2);
      if (a.c1 > a.c2) std::swap(a.c1, a.c2);
    }
  }
  // The sheets of a 3-D reference; false for another workbook; a deleted
  // sheet gives s1 = -1.
  bool readSheets(int& s1, int& s2) {
    if (b8) {
      int ixti = r.u16();
      externalIxti = ixti;
      auto span = m.wb->externSheet(ixti);
      if (!span && m.wb->externSheetDeleted(ixti)) {
        s1 = s2 = -1;
        return true;
      }
      if (!span) return false;
      s1 = span->first, s2 = span->last;
      return true;
    }
    int ixals = static_cast<std::int16_t>(r.u16());
    r.skip(ptg::kBiff5SheetGap);
    int t1 = r.u16(), t2 = r.u16();
    if (ixals < 0 && t1 != ptg::kNoSheet && t2 != ptg::kNoSheet) {
      s1 = t1, s2 = t2;
      return true;
    }
    if (ixals < 0) {
      auto span = m.wb->externSheet(-ixals - 1);
      if (!span) return false;
      s1 = span->first, s2 = span->last;
      return true;
    }
    return false;
  }
  static TokClass clsOf(std::uint8_t token) {
    int c = (token >> ptg::kClassShift) & ptg::kClassMask;
    return c == ptg::kClassRef ? TokClass::Ref : c == ptg::kClassValue ? TokClass::Value : TokClass::Array;
  }
  void push(const Node& n) { st.push_back(m.addNode(n)); }
  void pushArea(const Area& a, TokClass cls, std::uint8_t rel) {
    Node n;
    n.op = Op::Ref;
    n.cls = cls;
    n.rel = rel;
    n.payload = static_cast<std::uint32_t>(m.areas.size());
    m.areas.edit().push_back(a);
    push(n);
  }
  void pushErr(ErrorCode e) {
    Node n;
    n.op = Op::Err;
    n.payload = static_cast<std::uint32_t>(e);
    push(n);
  }
  void pushConstant(const Variant& v) {
    Node n;
    switch (v.kind()) {
      case Variant::Kind::Error: pushErr(v.asError()); return;
      case Variant::Kind::Boolean: n.op = Op::Bool, n.payload = v.asBoolean() ? 1 : 0; break;
      case Variant::Kind::Text:
        n.op = Op::Str, n.payload = static_cast<std::uint32_t>(m.strings.size());
        m.strings.edit().push_back(v.asText());
        break;
      default:
        n.op = Op::Num, n.payload = static_cast<std::uint32_t>(m.numbers.size());
        m.numbers.edit().push_back(v.kind() == Variant::Kind::Number ? v.asNumber() : 0);
    }
    push(n);
  }
  // A reference to another workbook, as the values the file keeps of its
  // cells: one value, or an array of them for an area; false when the file
  // keeps none or the area is larger than anyone caches.
  static constexpr long kMaxCachedCells = 65536;
  bool pushCached(const Area& a) {
    if (a.single()) {
      auto v = m.wb->externalCellValue(externalIxti, a.r1, a.c1);
      if (!v) return false;
      pushConstant(*v);
      return true;
    }
    if (static_cast<long>(a.rows()) * a.cols() > kMaxCachedCells) return false;
    Array arr;
    arr.rows = a.rows(), arr.cols = a.cols();
    for (int row = a.r1; row <= a.r2; ++row)
      for (int col = a.c1; col <= a.c2; ++col) {
        auto v = m.wb->externalCellValue(externalIxti, row, col);
        if (!v) return false;
        arr.v.push_back(fromVariant(*v));
      }
    Node n;
    n.op = Op::ArrayConst;
    n.payload = static_cast<std::uint32_t>(m.arrays.size());
    m.arrays.edit().push_back(std::move(arr));
    push(n);
    return true;
  }

  // ------------------------------------------------- the families of tokens
  Step token(std::uint8_t code) {
    if (code < ptg::kClassedBase) {
      switch (code) {
        case ptg::Exp: return member();
        case ptg::Tbl: return fail("таблица данных");
        case ptg::UPlus: case ptg::UMinus: case ptg::Percent: case ptg::Paren: return unaryOperator(code);
        case ptg::MissArg: return missingArgument();
        case ptg::Str: return text();
        case ptg::Extend: return fail("расширенная лексема");
        case ptg::Attr: return attribute();
        case ptg::Err: case ptg::Bool: case ptg::Int: case ptg::Num: return constant(code);
        default:
          if (code >= ptg::Add && code <= ptg::Range) return binaryOperator(code);
          return fail();
      }
    }
    const std::uint8_t base = static_cast<std::uint8_t>((code & ptg::kIdMask) | ptg::kClassedBase);
    const TokClass cls = clsOf(code);
    switch (base) {
      case ptg::Array: return arrayConstant(cls);
      case ptg::Func: case ptg::FuncVar: return function(base, cls);
      case ptg::Name: return name(cls);
      case ptg::NameX: return externalName(cls);
      case ptg::Ref: case ptg::RefN: case ptg::Area: case ptg::AreaN: return reference(base, cls);
      case ptg::MemArea: case ptg::MemErr: case ptg::MemNoMem:
      case ptg::MemFunc: case ptg::MemAreaN: case ptg::MemNoMemN: return memory(base);
      case ptg::RefErr: case ptg::AreaErr: return deletedReference(base);
      case ptg::Ref3d: case ptg::RefErr3d: case ptg::Area3d: case ptg::AreaErr3d: return reference3d(base, cls);
      default: return fail();
    }
  }

  Step member() {  // PtgExp: member of a shared or array formula
    int row = r.u16();
    int col = b8 ? r.u16() : r.u8();
    if (isName || !r.ok()) return fail();
    return m.compileMember(host, row, col, ps);
  }
  Step binaryOperator(std::uint8_t code) {
    static const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Pow, Op::Concat, Op::Lt,
                             Op::Le, Op::Eq, Op::Ge, Op::Gt, Op::Ne, Op::Isect, Op::Union, Op::Range};
    Node n;
    n.op = ops[code - ptg::Add];
    if (!popN(2, n)) return fail();
    push(n);
    return next;
  }
  Step unaryOperator(std::uint8_t code) {
    Node n;
    n.op = code == ptg::UPlus ? Op::Plus : code == ptg::UMinus ? Op::Minus : code == ptg::Percent ? Op::Percent : Op::Paren;
    if (!popN(1, n)) return fail();
    push(n);
    return next;
  }
  Step missingArgument() {
    Node n;
    n.op = Op::Missing;
    push(n);
    return next;
  }
  Step text() {
    int cch = r.u8();
    bool wide = false;
    if (b8) wide = r.u8() & 1;
    Node n;
    n.op = Op::Str;
    n.payload = static_cast<std::uint32_t>(m.strings.size());
    m.strings.edit().push_back(m.readChars(r, cch, wide));
    push(n);
    return next;
  }
  Step attribute() {
    std::uint8_t t = r.u8();
    int data = r.u16();
    if (t & ptg::attr::Choose) r.skip(static_cast<size_t>(data + 1) * ptg::kJumpEntry);  // CHOOSE jump table
    if (t & ptg::attr::Volatile) ps.isVolatile = true;
    if (t & ptg::attr::Sum) {  // SUM of one argument
      Node n;
      n.op = Op::Func;
      n.fn = kFnSum;
      if (!popN(1, n)) return fail();
      push(n);
    }
    return next;  // IF, GOTO, spaces: control only, the tree already says it
  }
  Step constant(std::uint8_t code) {
    Node n;
    switch (code) {
      case ptg::Err: pushErr(static_cast<ErrorCode>(r.u8())); return next;
      case ptg::Bool: n.op = Op::Bool; n.payload = r.u8() ? 1 : 0; break;
      case ptg::Int: n.op = Op::Int; n.payload = r.u16(); break;
      default:
        n.op = Op::Num;
        n.payload = static_cast<std::uint32_t>(m.numbers.size());
        m.numbers.edit().push_back(r.f64());
        break;
    }
    push(n);
    return next;
  }
  Step arrayConstant(TokClass cls) {  // PtgArray: the constant follows the token array
    r.skip(ptg::kArrayReserved);
    Array a;
    if (!m.readArrayConst(x, a)) return fail();
    Node n;
    n.cls = cls;
    n.op = Op::ArrayConst;
    n.payload = static_cast<std::uint32_t>(m.arrays.size());
    m.arrays.edit().push_back(std::move(a));
    push(n);
    return next;
  }
  Step function(std::uint8_t base, TokClass cls) {
    int argc, fn;
    bool command = false;
    if (base == ptg::FuncVar) {
      argc = r.u8() & ptg::kArgCountMask;
      const int raw = r.u16();
      // The high bit marks a macro sheet's command, numbered apart from
      // the worksheet functions: none is evaluated.
      command = (raw & ptg::kCommandBit) != 0;
      fn = raw & ptg::kFunctionMask;
    } else {
      fn = r.u16();
      argc = fixedArgCount(fn);
      if (argc < 0) return fail(whyNotEvaluated(fn, -1).c_str());
    }
    if (!r.ok()) return fail();
    Node n;
    n.cls = cls;
    n.op = Op::Func;
    n.fn = static_cast<std::uint16_t>(fn);
    if (!popN(argc, n)) return fail();
    if (fn == kCallByName) {
      if (n.nk == 0) return fail();
      const Node& first = m.nodes[m.kids[n.k0]];
      if (first.op == Op::Str && first.fn == kExternalNameMark) --ps.externalNames;
      const std::string called = upperCp1251(m.namedFunctionName(first));
      const DefinedName* defined = first.op == Op::Name ? m.wb->definedName(first.fn) : nullptr;
      if (std::string why = whyNamedNotEvaluated(called, n.nk - 1, defined); !why.empty())
        ps.refuse(why);
      if (volatileNamedFunction(called)) ps.isVolatile = true;
    } else if (command) {
      ps.refuse("команда макроса (код " + std::to_string(fn) + ")");
    } else if (std::string why = whyNotEvaluated(fn, argc); !why.empty()) {
      ps.refuse(why);
    }
    if (volatileFunction(fn)) ps.isVolatile = true;
    push(n);
    return next;
  }
  Step name(TokClass cls) {  // PtgName
    int idx = r.u16();
    r.skip(b8 ? ptg::kBiff8NameRest : ptg::kBiff5NameRest);
    if (!r.ok()) return fail();
    Node n;
    n.cls = cls;
    n.op = Op::Name;
    n.fn = static_cast<std::uint16_t>(idx);
    n.payload = 0;
    const DefinedName* dn = m.wb->definedName(idx);
    if (!dn) pushErr(ErrorCode::Name);
    else {
      if (!dn->isFunction) {
        m.compileName(idx);
        if (!valueOr(*m.nameEvaluable, idx, false)) ps.refuse("имя " + dn->name + ": " + valueOr(*m.nameReason, idx, std::string()));
        if (valueOr(*m.nameVolatile, idx, false)) ps.isVolatile = true;
      }
      push(n);
    }
    return next;
  }
  Step externalName(TokClass cls) {  // PtgNameX
    int ixti, idx;
    if (b8) {
      ixti = r.u16();
      idx = r.u16();
      r.skip(ptg::kBiff8NameXRest);
    } else {
      ixti = static_cast<std::int16_t>(r.u16());
      r.skip(ptg::kBiff5NameXGap);
      idx = r.u16();
      r.skip(ptg::kBiff5NameXRest);
    }
    if (!r.ok()) return fail();
    Node n;
    n.cls = cls;
    auto span = b8 ? m.wb->externSheet(ixti) : std::optional<SheetSpan>{};
    if (span && m.wb->definedName(idx)) {
      n.op = Op::Name;
      n.fn = static_cast<std::uint16_t>(idx);
      const DefinedName* dn = m.wb->definedName(idx);
      if (!dn->isFunction) {
        m.compileName(idx);
        if (!valueOr(*m.nameEvaluable, idx, false)) ps.refuse("имя " + dn->name + ": " + valueOr(*m.nameReason, idx, std::string()));
      }
      push(n);
    } else if (m.wb->externalNameIsLink(ixti, idx)) {
      // A formula that is the link alone shows what the other program
      // sent last, which the file stores and the application keeps
      // until the link is updated; computing with it is another matter.
      if (!ps.stored || isName || !st.empty() || r.offset() != rgce.size()) return fail("связь с другой программой (DDE)");
      pushConstant(*ps.stored);
    } else {
      // An add-in or another workbook's name: only a function name can be used.
      n.op = Op::Str;
      n.cls = TokClass::Ref;
      n.fn = kExternalNameMark;
      ++ps.externalNames;
      n.payload = static_cast<std::uint32_t>(m.strings.size());
      m.strings.edit().push_back(m.wb->externalName(ixti, idx));
      push(n);
    }
    return next;
  }
  // PtgRef, PtgRefN, PtgArea, PtgAreaN: the sheet of the cell evaluating it.
  Step reference(std::uint8_t base, TokClass cls) {
    Area a{host.sheet, host.sheet};
    // RefN/AreaN hold offsets wherever they stand (shared and array
    // formulas, names); the cell evaluating them resolves them.
    const bool offsets = base == ptg::RefN || base == ptg::AreaN;
    const References mode = offsets ? References::Offsets
                            : refs == References::FromHost ? References::FromHost : References::Absolute;
    std::uint8_t rel = mode != References::Absolute ? kSheetRel : 0;
    if (base == ptg::Area || base == ptg::AreaN) readArea(mode, a, rel);
    else readCell(mode, a, rel);
    if (!r.ok()) return fail();
    // The sheet is the evaluating cell's (kSheetRel): not kept, so that the
    // same formula on sheets alike compiles to one tree.
    if (mode == References::FromHost) a.sheet1 = a.sheet2 = 0;
    pushArea(a, cls, rel);
    return next;
  }
  Step memory(std::uint8_t base) {
    if (base == ptg::MemFunc || base == ptg::MemAreaN || base == ptg::MemNoMemN) {
      r.skip(ptg::kMemSmallSize);
      return next;
    }
    // PtgMemArea/MemErr/MemNoMem: the subexpression follows.
    r.skip(ptg::kMemSize);
    if (base == ptg::MemArea) {  // its cached ranges sit in the extra data
      int count = x.u16();
      x.skip(static_cast<size_t>(count) * (b8 ? ptg::kBiff8RangeSize : ptg::kBiff5RangeSize));
    }
    return next;
  }
  Step deletedReference(std::uint8_t base) {  // PtgRefErr, PtgAreaErr
    if (base == ptg::RefErr) r.skip(b8 ? ptg::kBiff8RefSize : ptg::kBiff5RefSize);
    else r.skip(b8 ? ptg::kBiff8AreaSize : ptg::kBiff5AreaSize);
    pushErr(ErrorCode::Ref);
    return next;
  }
  // PtgRef3d, PtgArea3d and their deleted forms PtgRefErr3d, PtgAreaErr3d.
  Step reference3d(std::uint8_t base, TokClass cls) {
    const bool deleted = base == ptg::RefErr3d || base == ptg::AreaErr3d;
    int s1 = 0, s2 = 0;
    bool own = readSheets(s1, s2);
    Area a;
    std::uint8_t rel = 0;
    // Another workbook's cells are looked up where they stand.
    const References mode = refs == References::FromHost && !own ? References::Absolute : refs;
    if (base == ptg::Area3d || base == ptg::AreaErr3d) readArea(mode, a, rel);
    else readCell(mode, a, rel);
    if (!r.ok()) return fail();
    if (!own) {
      if (deleted || rel || !pushCached(a)) return fail("ссылка на другую книгу");
      return next;
    }
    a.sheet1 = s1, a.sheet2 = s2;
    if (deleted || s1 < 0) pushErr(ErrorCode::Ref);
    else pushArea(a, cls, rel);
    return next;
  }

  std::int32_t run() {
    while (r.ok() && !r.atEnd())
      if (Step done = token(r.u8())) return *done;
    if (!r.ok() || st.size() != 1) return fail();
    if (ps.externalNames > 0) ps.refuse("имя другой книги");
    // Evaluation recurses along the tree; a depth no workbook needs (the
    // application nests 64 functions) would exhaust the stack.
    if (m.treeDepth(st.back()) > kMaxDepth) return fail("формула вложена слишком глубоко");
    return static_cast<std::int32_t>(st.back());
  }
};

std::int32_t FormulaEngine::Impl::compile(std::span<const std::uint8_t> rgce, std::span<const std::uint8_t> extra,
                                          const CellAddress& host, ParseState& ps, bool isName, References refs) {
  return Compiler{*this, rgce, extra, host, ps, isName, refs}.run();
}

std::uint32_t FormulaEngine::Impl::addNode(const Node& n) {
  nodes.edit().push_back(n);
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

// Reads the array constant of one PtgArray from the extra data.
bool FormulaEngine::Impl::readArrayConst(Reader& x, Array& out) {
  int cols = x.u8();
  int rows = x.u16();
  // BIFF8 stores both counts minus one. BIFF5 stores them as they are,
  // 0 columns standing for 256 (what a byte cannot hold); a count of no
  // rows, which no array has, is read as one.
  if (biff == 8) {
    cols += 1;
    rows += 1;
  } else {
    if (cols == 0) cols = kSheetColumns;
    if (rows == 0) rows = 1;
  }
  if (!x.ok()) return false;
  out.rows = rows;
  out.cols = cols;
  for (long k = 0; k < static_cast<long>(rows) * cols; ++k) {
    std::uint8_t t = x.u8();
    Val v;
    switch (t) {
      case ptg::arrayValue::Empty: x.skip(ptg::kValueSize); break;
      case ptg::arrayValue::Number: v = Val::num(x.f64()); break;
      case ptg::arrayValue::Text: {
        if (biff == 8) {
          int cch = x.u16();
          std::uint8_t fl = x.u8();
          v = Val::str(readChars(x, cch, fl & 1));
        } else {
          int cch = x.u8();
          v = Val::str(readChars(x, cch, false));
        }
        break;
      }
      case ptg::arrayValue::Boolean: v = Val::boolean(x.u8() != 0); x.skip(ptg::kValueSize - 1); break;
      case ptg::arrayValue::Error: v = Val::err(static_cast<ErrorCode>(x.u8())); x.skip(ptg::kValueSize - 1); break;
      default: return false;
    }
    if (!x.ok()) return false;
    out.v.push_back(std::move(v));
  }
  return true;
}

std::string FormulaEngine::Impl::readChars(Reader& x, int cch, bool wide) {
  const std::size_t n = static_cast<std::size_t>(cch);
  const std::uint8_t* p = x.take(wide ? 2 * n : n);
  if (!p) return {};
  // Excel 5.0/95 keeps 8-bit texts in the workbook's code page; BIFF8 keeps
  // them compressed, one byte per character, which is Latin-1.
  return biff == 8 ? storedCharsToUtf8(p, n, wide) : codepageToUtf8(p, n, wb->codePage());
}

int FormulaEngine::Impl::treeDepth(std::uint32_t root) const {
  std::vector<std::pair<std::uint32_t, int>> stack{{root, 1}};
  int deepest = 0;
  while (!stack.empty()) {
    auto [idx, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (deepest > kMaxDepth) break;
    const Node& n = nodes[idx];
    for (int k = 0; k < n.nk; ++k) stack.push_back({kids[n.k0 + k], d + 1});
  }
  return deepest;
}

std::string FormulaEngine::Impl::namedFunctionName(const Node& first) {
  if (first.op == Op::Str && first.fn == kExternalNameMark) return strings[first.payload];
  if (first.op == Op::Name) {
    const DefinedName* dn = wb->definedName(first.fn);
    if (dn) return dn->name;
  }
  return "?";
}

std::int32_t FormulaEngine::Impl::compileMember(const CellAddress& host, int row, int col, ParseState& ps) {
  auto it = defsByKeyCell.find(cellKey(host.sheet, row, col));
  // Writers do not all point PtgExp at the first cell of the range; then
  // any definition covering both the named cell and this one will do.
  std::vector<std::int32_t> covering;
  if (it == defsByKeyCell.end()) {
    for (std::int32_t d = 0; d < static_cast<std::int32_t>(defs.size()); ++d) {
      const Definition& def = defs[d];
      if (def.sheet == host.sheet && row >= def.range.firstRow && row <= def.range.lastRow &&
          col >= def.range.firstColumn && col <= def.range.lastColumn)
        covering.push_back(d);
    }
  }
  const std::vector<std::int32_t>& candidates = it != defsByKeyCell.end() ? it->second : covering;
  // Array definitions first; among several shared ones the one covering the cell.
  const Definition* best = nullptr;
  for (int pass = 0; pass < 2 && !best; ++pass)
    for (std::int32_t d : candidates) {
      const Definition& def = defs[d];
      if (def.array != (pass == 0)) continue;
      if (host.row >= def.range.firstRow && host.row <= def.range.lastRow &&
          host.column >= def.range.firstColumn && host.column <= def.range.lastColumn) {
        best = &def;
        break;
      }
    }
  if (!best) { ps.refuse("нет общей формулы"); return -1; }
  // Compiled once for all its cells.
  size_t d = static_cast<size_t>(best - defs.data());
  if (defRoots.size() < defs.size()) defRoots.edit().resize(defs.size(), kNotCompiled), defStates.edit().resize(defs.size());
  if (defRoots[d] == kNotCompiled) {
    ParseState own;
    CellAddress origin{host.sheet, best->range.firstRow, best->range.firstColumn};
    defRoots.edit()[d] = -1;  // a definition that reaches itself is refused
    // Shared formulas keep offsets (RefN/AreaN); an array formula's
    // references are absolute, as in a cell.
    std::int32_t root = compile(best->rgce, best->extra, origin, own, true, best->array ? References::Absolute : References::Offsets);
    ++treesApart;
    defRoots.edit()[d] = root;
    defStates.edit()[d] = own;
  }
  const ParseState& own = defStates[d];
  if (!own.evaluable) ps.refuse(own.reason.empty() ? "повреждённая формула" : own.reason);
  if (own.isVolatile) ps.isVolatile = true;
  return defRoots[d];
}

void FormulaEngine::Impl::compileName(int idx) {
  if (nameRoots.count(idx)) return;
  nameRoots.edit()[idx] = -2;
  const DefinedName* dn = wb->definedName(idx);
  ParseState ps;
  CellAddress h{dn && dn->scopeSheet >= 0 ? dn->scopeSheet : 0, 0, 0};
  // References in names are taken as they stand (the corpus has no name
  // whose relative reference moves with the cell that uses it).
  std::int32_t root = dn ? compile(dn->rgce, dn->extra, h, ps, true, References::Absolute) : -1;
  ++treesApart;
  nameRoots.edit()[idx] = root;
  nameEvaluable.edit()[idx] = ps.evaluable && root >= 0;
  nameVolatile.edit()[idx] = ps.isVolatile;
  nameReason.edit()[idx] = ps.reason;
}


}  // namespace vexa::formula
