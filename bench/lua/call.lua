-- FUNCTION F& (X&): F& = X& + 1: END FUNCTION
-- FOR I& = 1 TO n: S& = F&(I&): NEXT (the counts of kq_bench.cpp)
local function f(x) return x + 1 end
local n = 1000000
local s = 0
for i = 1, n do s = f(i) end
print(s)
