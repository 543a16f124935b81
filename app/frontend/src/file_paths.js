// Path texts as the native dialogs give them ("/" or "\" between components): the last
// component, its stem without a point-cloud or project extension, and its folder; and
// the kinds of file the dialogs offer and the exports write.
export const baseName = (path) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;
export const stem = (path) => baseName(path).replace(/(\.copc)?\.(las|laz|e57|pcproj)$/i, '');
export const dirName = (path) => path.slice(0, Math.max(0, path.lastIndexOf('/')));
export const joinPath = (folder, name) => (folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);
// A project path the user typed without its extension gets it.
export const projectPath = (path) => (path.toLowerCase().endsWith('.pcproj') ? path : `${path}.pcproj`);

export const POINT_FILES = [{ name: '点群ファイル (LAS / LAZ / E57 / COPC)', extensions: ['las', 'laz', 'e57', 'LAS', 'LAZ', 'E57'] }];
export const PROJECT_FILES = [{ name: 'Lumivex プロジェクト (.pcproj)', extensions: ['pcproj'] }];
// The file extension of each export format.
export const EXPORT_EXTENSIONS = { copc: '.copc.laz', las: '.las', laz: '.laz', e57: '.e57' };
