"""What is wrong with a COPC file's hierarchy and nodes, in the user's words: which part of the
file is at fault, never its offsets, sizes or node keys. heskin's check and node reader and
tavrel's hierarchy walk say these; the program's copy of a COPC input (commands/copc_file.cpp)
and the page (hierarchy.js, laz_chunk.js) say the same of the same faults."""

PAGE_OUT_OF_PLACE: str = "階層ページの位置か大きさが正しくありません"
PAGE_LOOP: str = "階層ページが循環しています"
PAGES_OVERLAP: str = "階層ページが重なっています"
PAGES_TOO_MANY: str = "階層ページが多すぎます"
NODE_OUTSIDE_CUBE: str = "階層に、立方体の外を指す節があります"
NODE_COUNT_INVALID: str = "階層に、点数が正しくない節があります"
NODE_TOO_LARGE: str = "階層に、一度に読み込める数より多くの点を持つ節があります"
NODE_DATA_OUTSIDE: str = "階層に、ファイルの点データの外を指す節があります"
NODE_DENSE: str = "階層に、データの大きさに収まらない点数の節があります"
NO_ROOT: str = "階層に根の節がありません"
POINT_COUNT_MISMATCH: str = "ヘッダーの点数が階層の点数の合計と合いません"
# What a node's chunk states against its hierarchy entry, found as the node is read.
CHUNK_COUNT_MISMATCH: str = "節のデータの点数が階層と合いません"
CHUNK_DAMAGED: str = "節の圧縮データが壊れています"
CHUNK_CUT: str = "ファイルが途中で切れています（節のデータが最後まで読めません）"
