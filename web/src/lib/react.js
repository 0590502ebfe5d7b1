// The component runtime as an ES module (and react-dom.ts likewise for its renderer). The runtime itself is CommonJS; when a page module
// imports its default export, every module importing it needs the bundler's interop helper,
// which would then land in a chunk of its own. Behind this module that stays in the runtime
// module `globals`.
export * from "react-original";
export { default } from "react-original";
// Plain JavaScript: the type checker takes the runtime's own declarations for "react".
