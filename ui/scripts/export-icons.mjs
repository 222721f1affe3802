// Writes the page's icon set (src/lib/icons.ts) as a C++ source for the host, which draws the same
// glyphs in its tray menu: one source of the path data, exported at build time.
// Usage: node scripts/export-icons.mjs OUT.cpp
import { transformSync } from 'esbuild'
import { readFileSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const source = readFileSync(fileURLToPath(new URL('../src/lib/icons.ts', import.meta.url)), 'utf8')
const { code } = transformSync(source, { loader: 'ts', format: 'esm' })
const icons = await import('data:text/javascript;base64,' + Buffer.from(code).toString('base64'))

const text = (s) => JSON.stringify(s)
const rows = icons.ICON_NAMES.map((name) => {
  const paths = icons.ICON_PATHS[name].map(text).join(', ')
  return `    {${text(name)}, ${icons.FILLED_ICONS.has(name)}, {${paths}}},`
})
writeFileSync(
  process.argv[2],
  `// Generated from ui/src/lib/icons.ts by ui/scripts/export-icons.mjs; do not edit.
#include "platform/tray_menu/glyphs.h"

namespace melvo::platform::tray_menu {

const std::vector<IconData>& icon_set() {
  static const std::vector<IconData> icons = {
${rows.join('\n')}
  };
  return icons;
}

}  // namespace melvo::platform::tray_menu
`,
)
