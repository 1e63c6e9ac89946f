// Build-time generator: reads the manifests and capability grants (access.json), resolves them
// with the same code the tests check, and writes a C++ source that rebuilds the resolved tables
// directly. The program then starts without parsing or resolving anything.
//
//   gen_access_tables <access.json> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "app/context/access.h"
#include "app/context/permissions.h"

namespace {

using quarvel::context::CommandTable;
using quarvel::context::Permission;
using quarvel::context::PermissionSet;
using quarvel::context::ResolvedScope;

// A C++ string literal for any bytes: printable ASCII as it is, everything else as a
// three-digit octal escape (which cannot run into the next character).
std::string lit(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' would start a trigraph in old modes
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string strings(const std::vector<std::string>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + lit(v[i]);
  return out + "}";
}

// A JSON value as an expression that builds it.
std::string json_expr(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "json(nullptr)";
    case nlohmann::json::value_t::boolean:
      return j.get<bool>() ? "json(true)" : "json(false)";
    case nlohmann::json::value_t::string:
      return "json(std::string(" + lit(j.get<std::string>()) + "))";
    case nlohmann::json::value_t::number_integer:
      return "json(std::int64_t{" + std::to_string(j.get<std::int64_t>()) + "})";
    case nlohmann::json::value_t::number_unsigned:
      return "json(std::uint64_t{" + std::to_string(j.get<std::uint64_t>()) + "u})";
    case nlohmann::json::value_t::number_float: {
      std::ostringstream s;
      s.precision(17);
      s << j.get<double>();
      return "json(" + s.str() + ")";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "json::array({";
      bool first = true;
      for (const auto& e : j) {
        out += (first ? "" : ", ") + json_expr(e);
        first = false;
      }
      return out + "})";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "obj({";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        out += std::string(first ? "" : ", ") + "{" + lit(k) + ", " + json_expr(v) + "}";
        first = false;
      }
      return out + "})";
    }
    default:
      throw std::runtime_error("a JSON value of a kind the tables never hold");
  }
}

std::string json_list(const std::vector<nlohmann::json>& v) {
  std::string out = "std::vector<json>{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json_expr(v[i]);
  return out + "}";
}

std::string optional_json_list(const std::optional<std::vector<nlohmann::json>>& v) {
  return v ? "std::optional<std::vector<json>>(" + json_list(*v) + ")" : "std::nullopt";
}

std::string set_expr(const PermissionSet& s) {
  return "PermissionSet{" + lit(s.identifier) + ", " + lit(s.description) + ", " +
         strings(s.members) + "}";
}

std::string permission_expr(const Permission& p) {
  return "Permission{" + lit(p.identifier) + ", " + strings(p.allow) + ", " + strings(p.deny) +
         ", " + optional_json_list(p.scope_allow) + ", " + optional_json_list(p.scope_deny) + "}";
}

void emit_table(std::ostream& out, const char* name, const CommandTable& table) {
  out << "void fill_" << name << "(CommandTable& t) {\n";
  for (const auto& [key, entries] : table) {
    for (const auto& e : entries) {
      std::vector<std::string> windows, webviews;
      for (const auto& g : e.windows) {
        if (g.separator() != '\0') throw std::runtime_error("a window glob with a separator");
        windows.push_back(g.text());
      }
      for (const auto& g : e.webviews) {
        if (g.separator() != '\0') throw std::runtime_error("a web-view glob with a separator");
        webviews.push_back(g.text());
      }
      out << "  add(t, " << lit(key) << ", " << (e.context.local ? "true" : "false") << ", "
          << lit(e.context.remote_url_pattern) << ", " << strings(windows) << ", "
          << strings(webviews) << ", "
          << (e.scope_id ? std::to_string(*e.scope_id) + "u" : std::string("0u")) << ", "
          << (e.scope_id ? "true" : "false") << ");\n";
    }
  }
  out << "}\n\n";
}

void emit_scope(std::ostream& out, const std::string& into, const ResolvedScope& s) {
  out << "  " << into << " = ResolvedScope{" << json_list(s.allow) << ", " << json_list(s.deny)
      << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_access_tables <access.json> <output.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const nlohmann::json data = nlohmann::json::parse(in);
    if (!data.is_object()) throw std::runtime_error("the access data is not an object");
    auto table = quarvel::context::load_permission_table(data.value("manifests", nlohmann::json()));
    if (!table) throw std::runtime_error(table.error());
    auto grants = quarvel::context::resolve_grants(*table, data.value("grants", nlohmann::json()));
    if (!grants) throw std::runtime_error(grants.error());

    std::ostringstream out;
    out << "// Generated from access.json by gen_access_tables; do not edit.\n"
           "#include \"app/context/access_tables.h\"\n\n"
           "namespace quarvel::context {\nnamespace {\n\n"
           "using json = nlohmann::json;\n\n"
           "json obj(std::initializer_list<std::pair<const char*, json>> members) {\n"
           "  json o = json::object();\n"
           "  for (const auto& [k, v] : members) o[k] = v;\n"
           "  return o;\n"
           "}\n\n"
           "void add(CommandTable& t, const char* key, bool local, const char* remote,\n"
           "         std::initializer_list<const char*> windows,\n"
           "         std::initializer_list<const char*> webviews, std::uint64_t scope_id,\n"
           "         bool scoped) {\n"
           "  ResolvedEntry e;\n"
           "  e.context = ExecutionContext{local, remote};\n"
           "  for (const char* w : windows) e.windows.emplace_back(w);\n"
           "  for (const char* w : webviews) e.webviews.emplace_back(w);\n"
           "  if (scoped) e.scope_id = scope_id;\n"
           "  t[key].push_back(std::move(e));\n"
           "}\n\n";
    emit_table(out, "allowed", grants->commands.allowed());
    emit_table(out, "denied", grants->commands.denied());

    out << "void fill_permissions(PermissionTable& table) {\n";
    for (const auto& [name, manifest] : table->manifests()) {
      out << "  {\n    PermissionManifest m;\n";
      if (manifest.default_set)
        out << "    m.default_set = " << set_expr(*manifest.default_set) << ";\n";
      for (const auto& [id, p] : manifest.permissions)
        out << "    PermissionTable::insert(m, " << permission_expr(p) << ");\n";
      for (const auto& [id, s] : manifest.sets)
        out << "    m.sets.emplace(" << lit(id) << ", " << set_expr(s) << ");\n";
      out << "    table.insert(" << lit(name) << ", std::move(m));\n  }\n";
    }
    out << "}\n\n";

    out << "void fill_scopes(Scopes& s) {\n";
    for (const auto& [id, scope] : grants->scopes.command)
      emit_scope(out, "s.command[" + std::to_string(id) + "u]", scope);
    for (const auto& [plugin, scope] : grants->scopes.global)
      emit_scope(out, "s.global[" + lit(plugin) + "]", scope);
    out << "}\n\n}  // namespace\n\n";

    out << "BuiltAccess built_access() {\n"
           "  BuiltAccess b;\n"
           "  fill_permissions(b.permissions);\n"
           "  CommandTable allowed;\n"
           "  CommandTable denied;\n"
           "  fill_allowed(allowed);\n"
           "  fill_denied(denied);\n"
           "  b.commands = AllowedCommands(std::move(allowed), std::move(denied), "
        << (grants->commands.app_manifest() ? "true" : "false")
        << ");\n"
           "  fill_scopes(b.scopes);\n"
           "  return b;\n"
           "}\n\n}  // namespace quarvel::context\n";

    // Written only when different, so a rebuild of the generator alone recompiles nothing.
    std::string text = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::string before((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (before != text) {
      std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    }
  } catch (const std::exception& e) {
    std::cerr << "gen_access_tables: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
