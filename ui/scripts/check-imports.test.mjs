import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { find_cycles, import_faults } from './check-imports.mjs';

let root = '';
function tree(files) {
  root = mkdtempSync(join(tmpdir(), 'velmora-imports-'));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}
afterEach(() => rmSync(root, { recursive: true, force: true }));

describe('check-imports', () => {
  it('finds a circle closed by a type-only import, through folder and extension resolution', () => {
    const dir = tree({
      'bridge/commands.ts': "import type { Info } from '../settings';\nexport const call = 1;",
      'settings/index.tsx': "import { use_info } from './use_info';\nexport type Info = number;",
      'settings/use_info.ts': "import { call } from '../bridge/commands.ts';\nexport const use_info = call;",
      'views/Other.tsx': "import { use_info } from '../settings/use_info';\nimport 'react';",
    });
    const cycles = find_cycles(dir);
    expect(cycles).toHaveLength(1);
    expect(cycles[0].modules.sort()).toEqual(['bridge/commands.ts', 'settings/index.tsx', 'settings/use_info.ts']);
    expect(cycles[0].cycle).toEqual(['bridge/commands.ts', 'settings/index.tsx', 'settings/use_info.ts', 'bridge/commands.ts']);
    expect(import_faults(dir)).toEqual([
      expect.stringMatching(/^3 modules import each other in a circle/),
      'bridge/commands.ts imports settings/index.tsx: the bridge imports only the bridge',
    ]);
  });

  it('passes imports that run one way; a test of the bridge may use test support', () => {
    const dir = tree({
      'bridge/shell.ts': 'export const invoke = 1;',
      'bridge/commands.ts': "import { invoke } from './shell';\nexport const call = invoke;",
      'bridge/commands.test.ts': "import { fake } from '../testing/fake';\nimport { call } from './commands';",
      'testing/fake.ts': "import { call } from '../bridge/commands';\nexport const fake = call;",
      'views/View.tsx': "import { call } from '../bridge/commands';\nimport { helper } from './helper';",
      'views/helper.ts': "import { call } from '../bridge/commands';\nexport const helper = call;",
    });
    expect(import_faults(dir)).toEqual([]);
  });

  it('counts a module that imports itself', () => {
    const dir = tree({ 'a.ts': "import { x } from './a';\nexport const x = 1;" });
    expect(find_cycles(dir)).toEqual([{ modules: ['a.ts'], cycle: ['a.ts', 'a.ts'] }]);
  });
});
