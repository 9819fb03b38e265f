// The per-operation copy of the compiled-in resources, parents first, names in lexical order,
// every directory and file private to the user.
#include "device/esptool_resources.hpp"

#include "core/text.hpp"
#include "platform/build_info.hpp"
#include "platform/file_system.hpp"

#include <map>

namespace ordelt {

namespace {

// Unpacks the compiled-in files into a fresh temporary directory, so that esptool can be started
// from disk. prepareResourceRoot creates the directory, has copyResources turn the flat path list
// into a tree and write it out, then adds the esptool image under resources/tools, where
// findEsptool looks. Paths are checked while the tree is built, so a bad one fails before any
// resource file is written. Once the directory exists, each failure calls removeTree before
// returning.
Status writeWholeFile(const std::string& path, std::string_view content,
                      FilePermissions permissions) {
  Result<File> file = File::createOrTruncate(path, permissions);
  if (!file) return file.error();
  Status status = file->writeAll(content);
  // On POSIX the mode given at creation is narrowed by the umask and ignored for a file that
  // already exists, so it is set again explicitly.
  if (!status) status = file->setPermissions(permissions);
  // Closing is attempted even after a failed write; its error counts only when nothing failed
  // earlier, so the first cause is returned.
  if (Status closed = file->close(); closed && !status) status = closed;
  return status;
}

// The compiled-in files as a tree, so it can be walked parents first, names in lexical order.
struct ResourceNode {
  std::map<std::string, ResourceNode> children;
  // Null for a directory; otherwise points into the bundle's vector, which must outlive the tree
  // and stay unchanged.
  const EmbeddedFile* file = nullptr;
};

Status buildResourceTree(const ResourceBundle& bundle, ResourceNode& top) {
  for (const EmbeddedFile& file : bundle.files) {
    std::string_view path = file.path;
    constexpr std::string_view kTop = "resources/";
    if (path.substr(0, kTop.size()) != kTop) continue; // outside the tree that is copied
    path.remove_prefix(kTop.size());
    ResourceNode* node = &top;
    std::size_t pos = 0;
    while (true) {
      const std::size_t slash = path.find('/', pos);
      const std::string_view name =
          path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      // A file cannot also be a parent: after "resources/a", the path "resources/a/b" stops here.
      // The empty name covers "//" and a trailing slash, and refusing ".." keeps such a path from
      // climbing out of the root.
      if (name.empty() || name == "." || name == ".." || node->file != nullptr) {
        return Error("invalid resource path " + quote(file.path));
      }
      node = &node->children[std::string(name)];
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    // The opposite order: "resources/a" after "resources/a/b" finds children, and a repeated path
    // finds the file already set.
    if (node->file != nullptr || !node->children.empty()) {
      return Error("invalid resource path " + quote(file.path));
    }
    node->file = &file;
  }
  return std::nullopt;
}

Status writeResourceNode(const ResourceNode& dir, const std::string& path) {
  if (auto err = makeDirectories(path, kPrivateDirectory)) return err;
  for (const auto& [name, child] : dir.children) {
    const std::string childPath = joinPath(path, name);
    Status err = child.file != nullptr
                     ? writeWholeFile(childPath, child.file->content, kPrivateFile)
                     : writeResourceNode(child, childPath);
    if (err) return err;
  }
  return std::nullopt;
}

Status copyResources(const ResourceBundle& bundle, const std::string& rootPath) {
  ResourceNode top;
  if (auto err = buildResourceTree(bundle, top)) return err;
  return writeResourceNode(top, joinPath(rootPath, "resources"));
}

} // namespace

Result<std::string> prepareResourceRoot(const ResourceBundle& resources) {
  Result<std::string> made = makePrivateTempDirectory("ordelt-tool-resources-");
  if (!made) return fail(made.error());
  const std::string rootPath = *made;
  if (auto err = copyResources(resources, rootPath)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить ресурсы: ", *err));
  }
  if (resources.esptoolImage.empty()) {
    removeTree(rootPath);
    return fail(std::string("комплектный esptool недоступен для ") + buildOperatingSystem() + "/" +
                buildArchitecture());
  }
  const std::string toolsDir = joinPath(joinPath(rootPath, "resources"), "tools");
  if (auto err = makeDirectories(toolsDir, kPrivateDirectory)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить каталог esptool: ", *err));
  }
  // The name has to match what findEsptool tries, "esptool" plus the platform's suffix. A bundled
  // file already at this path is overwritten by the image.
  if (auto err = writeWholeFile(joinPath(toolsDir, std::string("esptool") + executableSuffix()),
                                resources.esptoolImage, kPrivateExecutable)) {
    removeTree(rootPath);
    return fail(Error::wrap("не удалось подготовить esptool: ", *err));
  }
  return rootPath;
}

} // namespace ordelt
