export declare const CLASS_GROUPS_FILE: string;
export declare function pageSourceFiles(webRoot: string): string[];
export declare function classTokens(webRoot: string): string[];
export declare function cnCalls(webRoot: string): Array<{ where: string; literals: string[] }>;
